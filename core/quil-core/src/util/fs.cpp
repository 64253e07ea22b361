#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
