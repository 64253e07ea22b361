/*
 * Loads the device's key pairs from a protected JSON file, or creates and stores them when the
 * file is missing. Loading reads the file, opens its protection, parses the record, checks its
 * version and decodes the two secrets. Only secrets are stored; the DeviceIdentity constructor
 * derives the public keys each time. A new identity and the re-protection of a plain file share
 * one write path.
 */
#include "crypto/identity.hpp"

#include <sodium.h>

#include "crypto/stored_file.hpp"

namespace quil::json {
// The schema is built on the first call and then reused. The quoted strings are the on-disk names,
// so members can be renamed without changing the file format.
const Schema<crypto::StoredIdentity>& RecordSchema<crypto::StoredIdentity>::get() {
  static const Schema<crypto::StoredIdentity> s{
      "struct StoredIdentity",
      {
          required<&crypto::StoredIdentity::version>("version"),
          required<&crypto::StoredIdentity::sign_secret>("signSecret"),
          required<&crypto::StoredIdentity::enc_secret>("encSecret"),
      }};
  return s;
}
}  // namespace quil::json

namespace quil::crypto {

namespace {

Status write_identity(const std::filesystem::path& path, const Secret32& sign_seed, const Secret32& enc_secret) {
  StoredIdentity stored;
  stored.version = 1;
  stored.sign_secret = base64url_encode(sign_seed.span());
  stored.enc_secret = base64url_encode(enc_secret.span());
  auto text = json::write_indented(stored);
  if (!text.ok()) return std::move(text).error();
  return write_protected_text(path, *text);
}

Result<DeviceIdentity> identity_from(const StoredIdentity& stored) {
  // Checked before either key is decoded, so an unknown version is reported as such even when its
  // key fields have another form.
  if (stored.version != 1)
    return CoreError::protocol("unsupported identity version " + std::to_string(stored.version));
  auto seed = decode_key32(stored.sign_secret);
  if (!seed.ok()) return std::move(seed).error();
  Secret32 sign_seed(*seed);
  wipe(*seed);
  auto enc = decode_key32(stored.enc_secret);
  if (!enc.ok()) return std::move(enc).error();
  Secret32 enc_secret(*enc);
  wipe(*enc);
  return DeviceIdentity(sign_seed, enc_secret);
}

}  // namespace

Result<StoredIdentity> read_stored_identity(std::string_view text) { return json::read<StoredIdentity>(text); }

DeviceIdentity::DeviceIdentity(const Secret32& sign_seed, const Secret32& enc_secret)
    : sign_seed_(sign_seed), enc_secret_(enc_secret) {
  ensure_sodium();
  // The call needs room for the expanded signing key, but only the public key is kept, as the seed
  // can regenerate the rest.
  std::uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(sign_public_.data(), expanded, sign_seed_.data());
  wipe(expanded, sizeof expanded);
  // libsodium clamps the scalar as RFC 7748 prescribes.
  crypto_scalarmult_base(enc_public_.data(), enc_secret_.data());
}

Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content.ok()) return std::move(content).error();
  // An empty optional means the file does not exist. Read errors have already returned above, so
  // an unreadable file never leads to a new identity.
  if (!*content) {
    Secret32 sign_seed = Secret32::random();
    Secret32 enc_secret = Secret32::random();
    // Stored before it is returned, so the caller never works with keys that would be lost at the
    // next start.
    QUIL_CHECK(write_identity(path, sign_seed, enc_secret));
    return DeviceIdentity(sign_seed, enc_secret);
  }
  bool was_plain = false;
  auto text = open_stored_text(std::move(**content), was_plain);
  if (!text.ok()) return std::move(text).error();
  auto stored = read_stored_identity(*text);
  wipe(*text);
  if (!stored.ok()) return std::move(stored).error();
  auto identity = identity_from(*stored);
  if (!identity.ok()) return identity;
  // Runs only once the identity has loaded, so plain content that fails to parse or decode is left
  // untouched.
  if (was_plain) QUIL_CHECK(write_identity(path, identity->sign_seed(), identity->enc_secret()));
  return identity;
}

}  // namespace quil::crypto
