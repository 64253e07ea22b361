// Starting this program from files the desktop reads: desktop entries (Thunar's "Send to"
// menu, the session's autostart) and small shell scripts (GNOME Files' scripts menu).
//
// Contract
// - Every value that ends up in an Exec line or a script is quoted by that format's rules, so
//   a program path or an argument holding blanks, quotes, "%", "$", "`", "\" or line breaks
//   comes back as exactly one argument, and nothing in it is ever taken as an option, a field
//   code or shell syntax.
//   - quote_exec_argument: the desktop-entry rule: inside double quotes, a backslash before
//     each of  "  `  $  \ , and every "%" doubled (a literal percent sign).
//   - exec_line: the quoted program and arguments separated by blanks, then the field code
//     (e.g. "%F", unquoted, as the format requires) when one is given. A program path holding
//     "%" is started through "/usr/bin/env --": GLib checks that an entry's program exists
//     before it expands "%%", and would otherwise drop the entry.
//   - quote_shell_argument: POSIX sh single quotes ("'" written as '\'').
// - render_desktop_entry: the "[Desktop Entry]" group with Type=Application, Version=1.0 and
//   the given keys in order; string values escaped by the key-file rules (GLib's writer).
//   Fails (kind Io, EILSEQ) when a value is not UTF-8: a desktop entry can only carry UTF-8.
// - write_private_file: creates or truncates the file (never following a link at its name)
//   with exactly the given mode, writes the bytes and forces them to disk.
// - running_program: the absolute path of this process's executable, nothing when the
//   system cannot tell or the file is gone.
// - Pure functions and plain file-system calls; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quil::desktop::sendto {

inline constexpr std::string_view kAppId = "fr.vemo.quillbarrow";

std::string quote_exec_argument(std::string_view arg);
std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view field_code = {});
std::string quote_shell_argument(std::string_view arg);

struct DesktopEntryKey {
  std::string key;
  std::string value;
};
Result<std::string> render_desktop_entry(const std::vector<DesktopEntryKey>& keys);

Status write_private_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

std::optional<std::filesystem::path> running_program();


}  // namespace quil::desktop::sendto
