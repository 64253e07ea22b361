// Expanding the user's selection of files and folders into the flat list of files to send.
//
// Contract
// - collect_files(paths): in selection order; a folder (metadata read following links) is
//   walked with its last path component as name prefix ("dossier" when it has none or it is
//   not valid UTF-8); anything else goes through file_entry_from_path. The first failure ends
//   the expansion (no partial list). An empty result is not an error.
// - file_entry_from_path(path): metadata following links (failure: Io); not a regular file:
//   Protocol "{path} is not a file"; name = last component ("file" when missing or not valid
//   UTF-8), size, modification time in ms since 1970-01-01 UTC (absent for times before 1970;
//   exactly 1970-01-01 gives 0), kind absent, a source that reopens the path.
// - walk_folder(folder, prefix, out): entries sorted by name byte by byte; names starting with
//   "." and symbolic links are skipped; sub-folders are walked as prefix/name, files appended
//   as prefix/name (names as UTF-8, invalid bytes as U+FFFD). Failures: Io reading the folder
//   or an entry's metadata, and those of file_entry_from_path. No depth limit (links are not
//   followed, so there is no loop).
// - FileSource::open() opens the file read-only each time it is called; Io on failure.
// - Synchronous; run on the blocking pool from an event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quil::discovery {

// An open, read-only file; closed when the object goes.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  // One read of at most buf.size() bytes at the current position; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> buf);
  // Moves the position to an absolute offset.
  Status seek(std::uint64_t offset);

 private:
  int fd_ = -1;
};

// Opens one file for reading, as often as needed; keeps the path.
class FileSource {
 public:
  explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  Result<ReadOnlyFile> open() const;

 private:
  std::filesystem::path path_;
};

struct FileEntry {
  std::optional<std::int64_t> modified_at;  // ms since 1970-01-01 UTC
  std::string name;                         // relative to the selection, "/" separators
  std::optional<std::string> kind;          // "text" for a sent text, absent for files
  std::shared_ptr<const FileSource> source;
  std::uint64_t size = 0;
};

Result<std::vector<FileEntry>> collect_files(const std::vector<std::string>& paths);
Result<FileEntry> file_entry_from_path(const std::filesystem::path& path);
Status walk_folder(const std::filesystem::path& folder, std::string_view prefix,
                   std::vector<FileEntry>& out);

namespace detail {
// The last component of a path as text: nullopt when there is none ("/", "..") or it is not
// valid UTF-8. Trailing separators and "." components are ignored ("a/b/" and "a/b/." give "b").
std::optional<std::string> last_component_text(const std::filesystem::path& path);
// Modification time from seconds and nanoseconds since the epoch; nullopt before 1970.
std::optional<std::int64_t> millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);
}  // namespace detail

}  // namespace quil::discovery
