#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace quil {

namespace {

// Closes the descriptor on every path out; close errors after a successful fsync are still
// reported by the explicit close below.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

CoreError errno_error() { return CoreError::io_from_errno(errno); }

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

Status make_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return CoreError::io_from_errno(ENOTDIR);
    return ok_status();
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) QUIL_CHECK(make_private_folders(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
  return ok_status();
}

Status claim_private_folder(const std::filesystem::path& dir, FolderLinks links, uid_t owner) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
  // Judged and narrowed through one descriptor, so nothing can be swapped in between.
  Fd f;
  const int nofollow = links == FolderLinks::Refuse ? O_NOFOLLOW : 0;
  f.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (f.fd < 0) {
    if (errno == ENOTDIR)
      return CoreError::io(std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a folder");
    if (errno == ELOOP && links == FolderLinks::Refuse)
      return CoreError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                           dir.string() + " is a link, not a folder");
    return errno_error();
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errno_error();
  if (st.st_uid != owner)
    return CoreError::io(std::make_error_code(std::errc::permission_denied),
                         "the folder " + dir.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(f.fd, 0700) != 0) return errno_error();
  return ok_status();
}

Result<std::optional<std::string>> read_data_file(const std::filesystem::path& path, std::size_t limit,
                                                  const std::function<Status(const struct stat&)>& accept) {
  const std::string name = path.filename().string();
  auto not_regular = [&] {
    return CoreError::io(std::make_error_code(std::errc::permission_denied), name + " is not a regular file");
  };
  auto too_large = [&] {
    return CoreError::io(std::make_error_code(std::errc::file_too_large),
                         name + " is larger than " + std::to_string(limit) + " bytes");
  };
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return not_regular();
    return errno_error();
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errno_error();
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (accept) QUIL_CHECK(accept(st));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return too_large();

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  Status failed = ok_status();
  // The file may still grow while it is read: never more than limit + 1 bytes are taken.
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno_error();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  if (failed.ok() && out.size() > limit) failed = too_large();
  if (!failed.ok()) {
    ::explicit_bzero(out.data(), out.size());
    return std::move(failed).error();
  }
  return std::optional<std::string>(std::move(out));
}

Status write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                        FileAccess access) {
  if (path.has_parent_path()) QUIL_CHECK(make_private_folders(path.parent_path()));
  const std::filesystem::path tmp = atomic_temp_path(path);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;

  // The temporary name is made afresh, never opened through whatever stands there: a link
  // planted under it would otherwise have its target overwritten. Whatever a failed write
  // left there goes first (unlink removes a link itself, not what it points to); something
  // that keeps coming back under the name is a failure.
  Fd f;
  for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno_error();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd < 0 && errno != EEXIST) return errno_error();
  }
  if (f.fd < 0) return errno_error();
  // The umask may have taken rights away, never added any: 0600 stands as asked.
  if (access == FileAccess::OwnerOnly && ::fchmod(f.fd, 0600) != 0) return errno_error();

  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return errno_error();
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return errno_error();

  if (::rename(tmp.c_str(), path.c_str()) != 0) return errno_error();
  return ok_status();
}

Status write_atomically(const std::filesystem::path& path, std::string_view bytes,
                        FileAccess access) {
  return write_atomically(
      path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
      access);
}

}  // namespace quil
