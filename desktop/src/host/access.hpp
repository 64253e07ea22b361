// The access table: which plug-in commands the page may call, from which window and origin.
//
// Contract
// - The program grants its page the framework core's default set only: 92 plug-in commands
//   (app, event, image, menu, path, resources, tray, webview, window), each with one grant:
//   origin local (the embedded front end), window label "main", no scope. Nothing of the
//   dialog, notification, clipboard-manager, updater or autostart plug-ins is granted; no
//   command is denied explicitly. Built once, never changed, read from any thread.
// - allows(full_name, window_label, origin): a grant matches when the caller's origin is the
//   local one and the window label matches one of its window patterns (glob: "*" and "?").
// - The program's own commands are not in the table: the bridge passes them straight to the
//   router from the local origin, and refuses them from any other (host/bridge.hpp).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quil::desktop {

enum class CallOrigin : unsigned char { Local, Remote };

struct Grant {
  CallOrigin context = CallOrigin::Local;
  std::vector<std::string> windows;  // glob patterns
  std::vector<std::string> webviews;
};

class AccessTable {
 public:
  // The table of the program's one capability.
  static AccessTable standard();

  bool allows(std::string_view full_name, std::string_view window_label, CallOrigin origin) const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

// Glob match of a label against a window pattern ("*" any run, "?" one character).
bool glob_match(std::string_view pattern, std::string_view text);

// "Command {full} not allowed by ACL"
std::string not_allowed_message(std::string_view full_name);
// "Command {name} not found"
std::string not_found_message(std::string_view name);

}  // namespace quil::desktop
