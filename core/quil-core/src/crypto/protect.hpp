// Per-user data protection: bytes that only the same user on the same machine can open again.
//
// This is the one seam between the stored secrets ("session.json", "identity.json") and the
// platform. On Windows it is the Data Protection API of the current user; this Linux layer
// seals with XChaCha20-Poly1305 under a key derived by HKDF-SHA256 from a random per-user key
// (32 bytes in "quillbarrow/data-protection.key" of the user's configuration folder,
// $XDG_CONFIG_HOME or ~/.config; folder 0700, file 0600, made on first use) and the machine's
// identifier (/etc/machine-id). The key file is used only when it is a regular file (not a
// link), owned by the current user and neither readable nor writable by anyone else; any
// other key file is refused (Io, permission denied) and left as it is. A protected blob starts with the magic bytes "QBDP" and a
// version byte, so it can never be taken for a plain JSON text (whose first non-blank byte
// is "{").
//
// Errors: kind Io. protect fails when the key cannot be read or made; unprotect fails when
// the key is missing or the blob does not open (another user, another machine, damage).
// Threading: thread-safe; the key file is made race-free (two processes agree on one key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace quil::crypto {

struct ProtectionLocation {
  std::filesystem::path key_file;
  std::filesystem::path machine_id_file;
};

// The current user's location, read from the environment at each call; a test replaces it
// for the whole process with set_protection_location_override.
Result<ProtectionLocation> current_user_protection_location();
void set_protection_location_override(std::optional<ProtectionLocation> location);

Result<std::vector<std::uint8_t>> protect_with(const ProtectionLocation& where,
                                               std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> unprotect_with(const ProtectionLocation& where,
                                                 std::span<const std::uint8_t> blob);

// With the current user's location.
Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain);
Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob);

// Whether stored content is a plain JSON text: its first byte other than white space is "{".
bool is_plain_json(std::span<const std::uint8_t> content);

}  // namespace quil::crypto
