// The receiving side's partial file: one file opened for reading and writing, kept open for
// the whole transfer.
//
// Every operation is a blocking system call: run them on the blocking pool. Failures are
// CoreError kind Io with the system's error. A PartialFile belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "util/error.hpp"

namespace quil::client {

class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(PartialFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PartialFile& operator=(PartialFile&& o) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Opens for reading and writing, creating the file when missing and keeping its content.
  static Result<PartialFile> open(const std::filesystem::path& path);

  Result<std::uint64_t> length() const;
  Status truncate(std::uint64_t length);
  Status seek(std::uint64_t offset);
  // One read at the current position; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Writes all bytes at the current position.
  Status write_all(std::span<const std::uint8_t> data);
  // Forces the data to stable storage.
  Status sync();
  Status close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit PartialFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quil::client
