/*
 * Wraps one POSIX descriptor, where -1 means nothing is open and a move leaves the source at -1,
 * so one object owns it. Reads and writes share the kernel's file position, which is why
 * receive_direct seeks after hashing the kept bytes and before appending.
 */
#include "client/partial_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quil::client {

namespace {
CoreError last_io_error() { return CoreError::io(std::error_code(errno, std::system_category())); }
}  // namespace

PartialFile& PartialFile::operator=(PartialFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PartialFile> PartialFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_io_error();
  return PartialFile(fd);
}

Result<std::uint64_t> PartialFile::length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return last_io_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Status PartialFile::truncate(std::uint64_t length) {
  // This leaves the file position where it was; only seek, read and write_all move it.
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_io_error();
  return {};
}

Status PartialFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_io_error();
  return {};
}

Result<std::size_t> PartialFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_io_error();
  }
}

Status PartialFile::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_io_error();
    }
    // A write may take only part of the data: if 60 of 100 bytes went out, the loop goes on with
    // the remaining 40.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status PartialFile::sync() {
  if (::fdatasync(fd_) != 0) return last_io_error();
  return {};
}

Status PartialFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the system call, so that after a failed close the destructor doesn't close the
  // same number again, which another file may hold by then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return last_io_error();
  return {};
}

}  // namespace quil::client
