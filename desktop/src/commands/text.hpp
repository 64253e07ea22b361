// Small text helpers of the command bodies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quil::desktop::commands {

// Unicode White_Space removed at both ends.
std::string trim_text(std::string_view text);
// The server address as the user typed it: trimmed, then every trailing "/" removed.
std::string clean_server_address(std::string_view server);

// JSON texts of paths; a path that is not UTF-8 is the Json error
// "path contains invalid UTF-8 characters".
Result<std::string> write_path(const std::filesystem::path& path);
Result<std::string> write_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace quil::desktop::commands
