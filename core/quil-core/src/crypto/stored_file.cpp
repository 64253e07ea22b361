#include "crypto/stored_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "crypto/keys.hpp"
#include "crypto/protect.hpp"
#include "util/fs.hpp"

namespace quil::crypto {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return CoreError::io_from_errno(errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      wipe(out);
      wipe(buf, sizeof buf);
      return CoreError::io_from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  wipe(buf, sizeof buf);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> open_stored_text(std::string content, bool& was_plain) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  was_plain = is_plain_json(bytes);
  if (was_plain) return content;
  auto opened = unprotect(bytes);
  if (!opened.ok()) return std::move(opened).error();
  std::string text(opened->begin(), opened->end());
  wipe(*opened);
  return text;
}

Status write_protected_text(const std::filesystem::path& path, std::string& text) {
  auto sealed = protect(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe(text);
  if (!sealed.ok()) return std::move(sealed).error();
  return write_atomically(path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(sealed->data()), sealed->size()),
                          FileAccess::OwnerOnly);
}

}  // namespace quil::crypto
