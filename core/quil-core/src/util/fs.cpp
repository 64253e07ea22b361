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

Status write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                        FileAccess access) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return CoreError::io(ec);
  }
  const std::filesystem::path tmp = atomic_temp_path(path);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;

  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (f.fd < 0) return errno_error();
  // A temporary file left behind by an earlier run keeps its old rights through O_CREAT.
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
