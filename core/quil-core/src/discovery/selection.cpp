/*
 * Turns the paths chosen for sending into one flat list of file entries. collect_files sends each
 * folder through walk_folder, which recurses, and everything else through file_entry_from_path;
 * the first error ends the whole collection. Collecting reads only metadata of the files: their
 * content is reached later through FileSource::open, whose ReadOnlyFile owns the descriptor and
 * closes it.
 */
#include "discovery/selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "discovery/utf8.hpp"

namespace quil::discovery {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

}  // namespace

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Without this both objects would close the same descriptor number, which might by then belong
    // to another file.
    o.fd_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May give fewer bytes than buf holds; 0 for a non-empty buf means end of file. A read interrupted
// by a signal is retried.
Result<std::size_t> ReadOnlyFile::read(std::span<std::byte> buf) {
  if (fd_ < 0) return CoreError::io(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return CoreError::io(errno_code());
  }
}

Status ReadOnlyFile::seek(std::uint64_t offset) {
  if (fd_ < 0) return CoreError::io(std::make_error_code(std::errc::bad_file_descriptor));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return CoreError::io(errno_code());
  return {};
}

Result<ReadOnlyFile> FileSource::open() const {
  for (;;) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return ReadOnlyFile(fd);
    if (errno != EINTR) return CoreError::io(errno_code());
  }
}

namespace detail {

// Trailing slashes and "/." are peeled off in turns: "/a/b/./" becomes "/a/b/.", then "/a/b", and
// gives "b". For "/" nothing is left, so the result is nullopt.
std::optional<std::string> last_component_text(const fs::path& path) {
  std::string_view s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

// Rounds down to the millisecond: 2 s and 345678901 ns give 2345. Times before 1970 give nullopt.
std::optional<std::int64_t> millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

}  // namespace detail

Result<FileEntry> file_entry_from_path(const fs::path& path) {
  struct stat st;
  // stat follows links, so a link to a file gets the target's size and time but keeps the link's
  // own name.
  if (::stat(path.c_str(), &st) != 0) return CoreError::io(errno_code());
  if (!S_ISREG(st.st_mode)) return CoreError::protocol(path.string() + " is not a file");
  FileEntry e;
  e.name = detail::last_component_text(path).value_or("file");
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.modified_at = detail::millis_since_epoch(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  e.source = std::make_shared<const FileSource>(path);
  return e;
}

Status walk_folder(const fs::path& folder, std::string_view prefix, std::vector<FileEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return CoreError::io(ec);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return CoreError::io(ec);
    entries.push_back(it->path());
  }
  // A failed increment makes the iterator equal to end, which leaves the loop; this test keeps a
  // partial listing from passing as complete.
  if (ec) return CoreError::io(ec);
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();  // byte-wise, shorter prefix first
  });
  for (const fs::path& entry : entries) {
    const std::string name = utf8::to_valid(entry.filename().native());
    // Skips a hidden folder with everything below it.
    if (name.starts_with(".")) continue;
    struct stat st;
    // lstat, unlike the stat in collect_files, sees the link itself. Links inside a folder are
    // skipped, so the recursion cannot loop through one or leave the tree.
    if (::lstat(entry.c_str(), &st) != 0) return CoreError::io(errno_code());
    if (S_ISLNK(st.st_mode)) continue;
    std::string relative = std::string(prefix) + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      QUIL_CHECK(walk_folder(entry, relative, out));
      continue;
    }
    auto file = file_entry_from_path(entry);
    if (!file) return std::move(file).error();
    // Replaces the bare name with the path from the chosen folder down, such as
    // "photos/2024/a.jpg".
    file->name = std::move(relative);
    out.push_back(std::move(*file));
  }
  return {};
}

Result<std::vector<FileEntry>> collect_files(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& text : paths) {
    const fs::path path(text);
    struct stat st;
    // When stat fails, the path falls through to file_entry_from_path, whose own stat reports the
    // error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string prefix = detail::last_component_text(path).value_or("dossier");
      QUIL_CHECK(walk_folder(path, prefix, out));
      continue;
    }
    auto file = file_entry_from_path(path);
    if (!file) return std::move(file).error();
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace quil::discovery
