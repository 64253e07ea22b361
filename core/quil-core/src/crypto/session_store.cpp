/*
 * Converts a Session to text and stores it sealed, or reads it back, with the encryption and file
 * access left to the stored-file helpers.
 */
#include "crypto/session_store.hpp"

#include "crypto/keys.hpp"
#include "crypto/stored_file.hpp"

namespace quil::crypto {

Status save_session(const std::optional<std::filesystem::path>& path, const Session& session) {
  if (!path) return ok_status();
  auto text = write_session_file(session);
  if (!text.ok()) return std::move(text).error();
  return write_protected_text(*path, *text);
}

Result<std::optional<Session>> load_session(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content.ok()) return std::move(content).error();
  if (!*content) return std::optional<Session>();
  bool was_plain = false;
  auto text = open_stored_text(std::move(**content), was_plain);
  if (!text.ok()) return std::move(text).error();
  auto session = read_session(*text);
  // Wiped before the parse result is checked, so the plaintext is cleared on failure too.
  wipe(*text);
  if (!session.ok()) return std::move(session).error();
  return std::optional<Session>(std::move(session).value());
}

}  // namespace quil::crypto
