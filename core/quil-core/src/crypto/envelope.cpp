/*
 * Seals a FileMeta for one recipient and opens it again on the recipient's device. Sealing agrees
 * a one-time secret between an ephemeral key and the recipient's public key, derives a wrap key
 * from it, encrypts a fresh file key under that, and encrypts the metadata JSON under the file
 * key. Opening retraces the same steps in order, since the metadata can be read only once the file
 * key has been recovered. Both directions share the layout offsets and the key derivation, so a
 * change to either affects envelopes that already exist.
 */
#include "crypto/envelope.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quil::crypto {

namespace {

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kOffEphemeral = 1;
constexpr std::size_t kOffWrapNonce = kOffEphemeral + 32;      // 33
constexpr std::size_t kOffWrappedKey = kOffWrapNonce + kNonce;  // 57
constexpr std::size_t kOffMetaNonce = kOffWrappedKey + 32 + kTag;  // 105
constexpr std::size_t kOffMeta = kOffMetaNonce + kNonce;         // 129
// An envelope with empty metadata: 129 bytes of fixed fields plus the 16-byte tag.
constexpr std::size_t kMinEnvelope = kOffMeta + kTag;            // 145
constexpr char kWrapInfo[] = "quil/v1/wrap";

// Both sides must build the salt in this order, ephemeral key first, or they derive different
// keys. The info string goes in without its terminating NUL, as 12 bytes.
void wrap_key(const std::uint8_t shared[32], const std::uint8_t ephemeral_public[32],
              const std::uint8_t recipient_public[32], std::uint8_t out[32]) {
  std::uint8_t salt[64];
  std::memcpy(salt, ephemeral_public, 32);
  std::memcpy(salt + 32, recipient_public, 32);
  hkdf_sha256(std::span<const std::uint8_t>(shared, 32), std::span<const std::uint8_t>(salt, 64),
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kWrapInfo), sizeof kWrapInfo - 1),
              std::span<std::uint8_t>(out, 32));
}

}  // namespace

// Each call draws a new file key and ephemeral key, so wrapping the same metadata twice gives
// unrelated envelopes. The caller receives the file key in the result.
Result<WrappedMetadata> wrap_metadata(const Bytes32& recipient_public_key, const FileMeta& meta) {
  ensure_sodium();
  WrappedMetadata result{std::string(), Secret32::random()};
  Secret32 ephemeral = Secret32::random();
  std::uint8_t ephemeral_public[32];
  crypto_scalarmult_base(ephemeral_public, ephemeral.data());

  std::uint8_t shared[32];
  // libsodium refuses (non-zero return) exactly when the shared secret is all zeros.
  if (crypto_scalarmult(shared, ephemeral.data(), recipient_public_key.data()) != 0 ||
      sodium_is_zero(shared, sizeof shared)) {
    wipe(shared, sizeof shared);
    return CoreError::crypto("invalid recipient key");
  }
  std::uint8_t wk[32];
  wrap_key(shared, ephemeral_public, recipient_public_key.data(), wk);
  wipe(shared, sizeof shared);

  auto json = write_file_meta(meta);
  if (!json.ok()) {
    // The wrap key already exists at this point, so this early return has to wipe it too.
    wipe(wk, sizeof wk);
    return std::move(json).error();
  }

  // Sized once, so each field can be written in place at its offset. A 200-byte JSON gives a
  // 345-byte envelope and 460 base64url characters.
  std::vector<std::uint8_t> env(kMinEnvelope + json->size());
  env[0] = 1;
  std::memcpy(env.data() + kOffEphemeral, ephemeral_public, 32);
  randombytes_buf(env.data() + kOffWrapNonce, kNonce);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + kOffWrappedKey, &len, result.file_key.data(), 32,
                                                      nullptr, 0, nullptr, env.data() + kOffWrapNonce, wk);
  // Wiped before the result is checked, which covers the failure return as well.
  wipe(wk, sizeof wk);
  if (rc != 0 || len != 32 + kTag) return CoreError::crypto("key wrap failed");

  randombytes_buf(env.data() + kOffMetaNonce, kNonce);
  rc = crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + kOffMeta, &len,
                                                  reinterpret_cast<const std::uint8_t*>(json->data()), json->size(),
                                                  nullptr, 0, nullptr, env.data() + kOffMetaNonce, result.file_key.data());
  wipe(*json);
  if (rc != 0) return CoreError::crypto("metadata encryption failed");

  result.encrypted_meta = base64url_encode(env);
  return result;
}

Result<UnwrappedMetadata> unwrap_metadata(const Secret32& own_secret, std::string_view encrypted_meta) {
  ensure_sodium();
  auto decoded = base64url_decode(encrypted_meta);
  if (!decoded.ok()) return std::move(decoded).error();
  const std::vector<std::uint8_t>& env = *decoded;
  // This length check is what keeps the fixed offsets below inside the buffer, and sealed_len from
  // dropping under the tag size.
  if (env.size() < kMinEnvelope || env[0] != 1) return CoreError::crypto("malformed metadata");

  std::uint8_t own_public[32];
  // The sender put the recipient's public key into the salt, so it is recomputed here from the
  // secret.
  crypto_scalarmult_base(own_public, own_secret.data());
  std::uint8_t shared[32];
  // No all-zero check on this side: a low-order ephemeral key gives the all-zero secret, and
  // the wrapped key then fails to open below.
  if (crypto_scalarmult(shared, own_secret.data(), env.data() + kOffEphemeral) != 0) sodium_memzero(shared, sizeof shared);
  std::uint8_t wk[32];
  wrap_key(shared, env.data() + kOffEphemeral, own_public, wk);
  wipe(shared, sizeof shared);

  // Room for any plaintext length the wrapped key could claim; it must be exactly 32.
  std::uint8_t key_plain[32];
  unsigned long long key_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(key_plain, &key_len, nullptr, env.data() + kOffWrappedKey,
                                                      32 + kTag, nullptr, 0, env.data() + kOffWrapNonce, wk);
  wipe(wk, sizeof wk);
  // Failure here means another recipient's key or any change to the ephemeral key, wrap nonce or
  // wrapped key; the tag check cannot tell these apart.
  if (rc != 0) return CoreError::crypto("metadata is not addressed to this device");
  if (key_len != 32) {
    wipe(key_plain, sizeof key_plain);
    return CoreError::crypto("malformed file key");
  }
  Bytes32 kb;
  std::memcpy(kb.data(), key_plain, 32);
  wipe(key_plain, sizeof key_plain);
  UnwrappedMetadata result{FileMeta{}, Secret32(kb)};
  wipe(kb);

  const std::size_t sealed_len = env.size() - kOffMeta;
  // A 345-byte envelope has 216 sealed bytes and so 200 bytes of JSON. At the minimum of 145 the
  // string is empty and is still passed to read_file_meta.
  std::string json(sealed_len - kTag, '\0');
  unsigned long long json_len = 0;
  rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(json.data()), &json_len, nullptr,
                                                  env.data() + kOffMeta, sealed_len, nullptr, 0,
                                                  env.data() + kOffMetaNonce, result.file_key.data());
  if (rc != 0) return CoreError::crypto("metadata authentication failed");
  json.resize(json_len);
  // Parsing comes after authentication, so the reader sees only text sealed under this file key.
  // The text is wiped before the parse result is examined, on both outcomes.
  auto meta = read_file_meta(json);
  wipe(json);
  if (!meta.ok()) return std::move(meta).error();
  result.meta = std::move(meta).value();
  return result;
}

}  // namespace quil::crypto
