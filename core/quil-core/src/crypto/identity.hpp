// The device's long-term identity: an Ed25519 signing key and an X25519 key-agreement secret,
// kept in "identity.json" protected at rest.
//
// load_or_create_identity(path):
// - no file: draws a 32-byte Ed25519 seed and a 32-byte X25519 secret from the secure random
//   source, writes {"version": 1, "signSecret", "encSecret"} (base64url without padding) as
//   indented JSON, protected, atomically through "identity.tmp" with owner-only access, and
//   returns the new identity (a failed write returns the error; nothing is kept);
// - a file: plain JSON content is read directly, other content is opened by the data
//   protection; then, in this order: Json when it is not a StoredIdentity, Protocol
//   "unsupported identity version N" when version is not 1, Crypto "invalid base64url" /
//   "expected 32 bytes" for signSecret, then the same for encSecret. Plain content that loads
//   is written back once, protected; protected content is never rewritten.
// - a file that cannot be read (other than missing): Io; nothing is created.
// Secrets are wiped after use (the texts, the expanded signing key). Runs once at start-up,
// synchronously; the identity is read-only afterwards and may be shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "records/reader.hpp"
#include "util/error.hpp"

namespace quil::crypto {

struct StoredIdentity {
  std::uint8_t version = 0;
  std::string sign_secret;
  std::string enc_secret;
  ~StoredIdentity() {
    wipe(sign_secret);
    wipe(enc_secret);
  }
};

Result<StoredIdentity> read_stored_identity(std::string_view text);

class DeviceIdentity {
 public:
  // From an Ed25519 seed and an X25519 secret (the public keys are derived here).
  DeviceIdentity(const Secret32& sign_seed, const Secret32& enc_secret);

  const Secret32& sign_seed() const { return sign_seed_; }
  const Bytes32& sign_public_key() const { return sign_public_; }
  const Secret32& enc_secret() const { return enc_secret_; }
  const Bytes32& enc_public_key() const { return enc_public_; }

  // base64url without padding, as the server records them.
  std::string sign_public_key_text() const { return base64url_encode(sign_public_); }
  std::string enc_public_key_text() const { return base64url_encode(enc_public_); }

 private:
  Secret32 sign_seed_;
  Bytes32 sign_public_{};
  Secret32 enc_secret_;
  Bytes32 enc_public_{};
};

Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path);

}  // namespace quil::crypto

namespace quil::json {
template <>
struct RecordSchema<crypto::StoredIdentity> {
  static const Schema<crypto::StoredIdentity>& get();
};
}  // namespace quil::json
