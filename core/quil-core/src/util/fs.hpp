// Atomic whole-file writes.
//
// Contract
// - write_atomically(path, bytes): creates the path's missing parent folders (each 0700: they
//   hold the user's data), writes the bytes to a sibling temporary file whose name is the
//   path's with its extension replaced by "tmp" ("settings.json" goes through "settings.tmp";
//   a name without extension gets ".tmp" added), forces the data to stable storage, closes it
//   and renames it over the path. A reader of the path sees the old content or the new one,
//   never a mixture.
// - The temporary file is always created anew and exclusively, without following a link:
//   whatever stands under its name (a leftover of a failed write, or a link planted there) is
//   removed first, never written through, so no other file is ever touched.
// - Every failure is a CoreError of kind Io at the first failing step; the target keeps its
//   previous content, and a temporary file left by a failure is not removed (the next write
//   replaces it).
// - FileAccess::OwnerOnly creates the temporary file (and so the result) readable and writable
//   by the owner only (0600); files that hold secrets use it. FileAccess::Default leaves the
//   rights to the umask.
// - make_private_folders(dir): creates the missing folders of dir, each 0700; folders that
//   exist are left as they are.
// - claim_private_folder(dir, links, owner): creates dir 0700 when missing; an existing one
//   must be a folder owned by `owner` (this user by default) and is narrowed to 0700 when it
//   is more open. A link to a folder is followed, or with FolderLinks::Refuse refused ("... is
//   a link, not a folder"). A folder of another user, or something else under the name: Io
//   "... belongs to another user" / "... is not a folder", and nothing is changed.
// - read_data_file(path, limit, accept): the whole content of one of the program's own small
//   files, or nullopt when nothing is there. Opened without following a link and without
//   blocking (a named pipe gives no writer's wait), then judged by what was opened: only a
//   regular file of at most `limit` bytes (1 MiB by default) is read, and `accept`, when
//   given, may refuse it by its status. A link, a pipe, a device, a folder: Io (permission
//   denied) "<name> is not a regular file"; a bigger file: Io (file too large) "<name> is
//   larger than <limit> bytes"; read failures: Io with the system's error. The read buffer is
//   wiped (the content may be a secret).
// - Synchronous and lock-free; callers on an event loop run it on the blocking pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quil {

enum class FileAccess { Default, OwnerOnly };

Status make_private_folders(const std::filesystem::path& dir);
enum class FolderLinks { Follow, Refuse };
Status claim_private_folder(const std::filesystem::path& dir, FolderLinks links = FolderLinks::Follow,
                            uid_t owner = ::geteuid());

inline constexpr std::size_t kDataFileLimit = 1048576;
Result<std::optional<std::string>> read_data_file(const std::filesystem::path& path,
                                                  std::size_t limit = kDataFileLimit,
                                                  const std::function<Status(const struct stat&)>& accept = {});

// The temporary sibling that write_atomically writes first.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

Status write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                        FileAccess access = FileAccess::Default);
Status write_atomically(const std::filesystem::path& path, std::string_view bytes,
                        FileAccess access = FileAccess::Default);

}  // namespace quil
