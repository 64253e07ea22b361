// The metadata envelope of a relayed transfer: the FileMeta sealed to one device's X25519
// key, with the per-file key that also seals the payload.
//
// Binary form (before base64url without padding): version 1 (1 byte), the sender's ephemeral
// X25519 public key (32), the key-wrap nonce (24), the wrapped file key (32 + 16 tag), the
// metadata nonce (24), the sealed compact metadata JSON (n + 16): 145 + n bytes. The wrap key
// is HKDF-SHA256(salt = ephemeral public || recipient public, ikm = X25519 shared secret,
// info = "quil/v1/wrap", 32 bytes); both seals are XChaCha20-Poly1305 without associated data.
//
// Errors (Crypto, fixed texts unless said): wrap_metadata "invalid recipient key", "key wrap
// failed", "metadata encryption failed", Json (the metadata cannot be written);
// unwrap_metadata "invalid base64url", "malformed metadata", "metadata is not addressed to
// this device", "malformed file key", "metadata authentication failed", Json (the opened text
// is not a FileMeta). Secret intermediates are wiped. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "records/file_meta.hpp"
#include "util/error.hpp"

namespace quil::crypto {

struct WrappedMetadata {
  std::string encrypted_meta;  // the envelope as base64url text
  Secret32 file_key;
};

struct UnwrappedMetadata {
  FileMeta meta;
  Secret32 file_key;
};

Result<WrappedMetadata> wrap_metadata(const Bytes32& recipient_public_key, const FileMeta& meta);
Result<UnwrappedMetadata> unwrap_metadata(const Secret32& own_secret, std::string_view encrypted_meta);

}  // namespace quil::crypto
