/*
 * Joins text files to the byte-based data protection: reading accepts plain JSON or a sealed blob,
 * while writing always seals.
 */
#include "crypto/stored_file.hpp"

#include <span>

#include "crypto/keys.hpp"
#include "crypto/protect.hpp"
#include "util/fs.hpp"

namespace quil::crypto {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  return read_data_file(path);
}

Result<std::string> open_stored_text(std::string content, bool& was_plain) {
  // This is a view into `content`, which must stay unchanged until unprotect returns.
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
  // Wiped before the result is checked, so the caller's text is gone even when sealing fails.
  wipe(text);
  if (!sealed.ok()) return std::move(sealed).error();
  return write_atomically(path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(sealed->data()), sealed->size()),
                          FileAccess::OwnerOnly);
}

}  // namespace quil::crypto
