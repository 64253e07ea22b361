// Safe names for received files, and putting a received file in place.
//
// A received name is outside input: whatever the sender puts in it (".." pieces, absolute paths,
// backslashes, drive letters, reserved device names, control characters, very long names), the
// path built here lies below the download directory and every component is one safe name.
//
// Contract
// - replace_forbidden_chars: every control character (U+0000-U+001F, U+007F-U+009F), every
//   bidirectional control (U+202A-U+202E, U+2066-U+2069: they would show "facture\u202efdp.exe"
//   as "facturexe.pdf") and each of < > : " / \ | ? * becomes one "_"; everything else,
//   non-ASCII included, stays.
// - replace_bidi_controls: only the bidirectional controls become "_" (for names that are
//   shown but never saved, such as device names); the text is made valid UTF-8.
// - last_path_component: the part after the last "/" or "\" (the whole name when there is none;
//   empty when the name ends with a separator).
// - sanitize_file_name: a safe, never empty, single file-name component: the last component,
//   forbidden characters replaced, Unicode white space trimmed, trailing dots and spaces
//   removed, "file" for what is then empty, "." or "..", and "_" before a reserved device
//   name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, compared before the first "." ignoring ASCII case).
//   A name longer than a file system allows in one component (255 bytes) is shortened at a
//   character boundary, keeping its extension, instead of making the receive fail later.
// - unique_path(folder, name): folder / sanitize_file_name(name) when nothing exists there
//   (a dangling link counts as existing; an unreadable candidate counts as free), otherwise the
//   first free "stem (k).ext" for k = 1, 2, ... It reserves nothing.
// - received_file_path(base, name): the name split at "/" and "\", pieces trimmed, empty, "."
//   and ".." pieces dropped; at most the first 32 folder pieces kept (each sanitized into one
//   component), those folders created (kind Io when that fails), then unique_path for the last
//   piece. A name without pieces gives unique_path(base, "file") and creates nothing. The
//   first component (folder, or the file itself when there is no folder) is never the partial
//   folder's name ".quil-partial" (in any ASCII case): it becomes "_.quil-partial", so no
//   received name reaches into the files of transfers under way.
// - text_title: the display name of a sent text (first non-blank line, slashes as U+2215, at
//   most 60 characters, "…" when cut or when more text follows).
// - place_file_noreplace(source, target): moves source to target without ever replacing an
//   existing file: rename-without-replace (renameat2 RENAME_NOREPLACE), or link()+unlink() where
//   the file system refuses that, or an exclusive placeholder where hard links are refused too.
//   When the target is taken (also by a racing receive), the next free "stem (k).ext" in the
//   same folder is tried. Gives the path where the file now is, or kind Io.
// - place_received_file(source, base, name): received_file_path's folders and name, then the
//   same no-replace move; the transfer engine and the relay download place their partial file
//   with it, so two receives racing for one name both keep their file.
// - Synchronous file-system or pure functions; no locks. Callers on an event loop run the
//   file-system ones on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace quil::discovery {

inline constexpr std::size_t kMaxReceivedFolders = 32;
// The folder below the download directory where transfers under way keep their files.
inline constexpr std::string_view kPartialFolderName = ".quil-partial";
// Longest file-name component, in bytes, that the file systems here accept.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kTitleChars = 60;

std::string replace_forbidden_chars(std::string_view text);
std::string replace_bidi_controls(std::string_view text);
std::string last_path_component(std::string_view name);
std::string sanitize_file_name(std::string_view name);
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);
Result<std::filesystem::path> received_file_path(const std::filesystem::path& base,
                                                 std::string_view name);
std::string text_title(std::string_view text);

Result<std::filesystem::path> place_file_noreplace(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);
Result<std::filesystem::path> place_received_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& base,
                                                  std::string_view name);

namespace detail {

// How a no-replace move is made; Auto picks the best one the file system supports.
enum class MoveMethod { Auto, Link, Placeholder };

// Moves from -> to, failing with EEXIST when something is at `to` already.
std::error_code move_noreplace(const std::filesystem::path& from, const std::filesystem::path& to,
                               MoveMethod method = MoveMethod::Auto);

// The name for attempt k of a file name: the name itself for k = 0, "stem (k).ext" otherwise,
// shortened to fit kMaxNameBytes.
std::string numbered_name(std::string_view name, unsigned long long k);

}  // namespace detail

}  // namespace quil::discovery
