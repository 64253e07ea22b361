// Who calls (the window, the origin and the document of a page's call) and what the program
// says of itself to the framework's app commands.
#pragma once

#include <cstdint>
#include <string>

#include "host/access.hpp"

namespace quil::desktop {

struct Caller {
  std::string window_label;  // "main"
  CallOrigin origin = CallOrigin::Remote;
  std::uint64_t page = 0;  // the EventHub page of the calling document
};

struct AppInfo {
  std::string name;        // "Quillbarrow"
  std::string version;     // "0.3.0"
  std::string identifier;  // "fr.vemo.quillbarrow"
};

}  // namespace quil::desktop
