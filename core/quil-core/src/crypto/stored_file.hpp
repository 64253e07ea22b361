// Reading and writing the protected files of the device ("session.json", "identity.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace quil::crypto {

// The whole content of a file; nullopt when it does not exist; Io for any other failure, and
// for anything but a regular file of at most 1 MiB (read_data_file).
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// The JSON text that stored content holds: plain JSON text as it is, anything else opened by
// the data protection (Io when it does not open). `was_plain` tells which it was.
Result<std::string> open_stored_text(std::string content, bool& was_plain);

// Protects a JSON text and writes it atomically with owner-only access. The text is wiped.
Status write_protected_text(const std::filesystem::path& path, std::string& text);

}  // namespace quil::crypto
