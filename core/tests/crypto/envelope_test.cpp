/*
 * Tests the metadata envelope from both sides, pairing the library's wrap and unwrap with a second
 * implementation written here on plain libsodium calls. The sender makes an ephemeral key pair,
 * and its shared secret with the recipient gives a wrap key that encrypts a random file key, which
 * in turn encrypts the metadata JSON. The hand-written opener and sealer fix the byte offsets, so
 * a layout change made on both sides of the library still fails. The failure tests alter a good
 * envelope one place at a time and check which step refuses it.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;
using quil::FileMeta;

// An X25519 key pair used for recipients and for ephemeral senders. The secret is filled by its
// initializer before the constructor body derives pub from it.
struct KeyPair {
  Secret32 secret = Secret32::random();
  Bytes32 pub{};
  KeyPair() { crypto_scalarmult_base(pub.data(), secret.data()); }
};

// Sets every field to something awkward for the JSON: quotes and a non-ASCII letter in the name,
// and a negative time.
FileMeta full_meta() {
  FileMeta m;
  m.name = "rapport \"final\" été.pdf";
  m.size = 123456789;
  m.mime = "application/pdf";
  m.modified_at = -5;
  m.kind = "text";
  return m;
}

// Opens an envelope step by step as another implementation would, from the byte layout.
struct ByHand {
  std::vector<std::uint8_t> file_key;
  std::string json;
  // Turns true only after both decryptions pass. When just the metadata fails, file_key is already
  // filled although ok is still false.
  bool ok = false;
};

void hkdf_wrap_key(const std::uint8_t shared[32], const std::uint8_t eph[32], const std::uint8_t recip[32],
                   std::uint8_t out[32]) {
  std::uint8_t salt[64];
  // The ephemeral key comes first in the salt and the recipient key second. Both sides must keep
  // this order, or they derive different wrap keys from the same shared secret.
  std::memcpy(salt, eph, 32);
  std::memcpy(salt + 32, recip, 32);
  // The array has 13 bytes with its terminating zero, but only the 12 characters of the label go
  // into the derivation.
  const char info[] = "quil/v1/wrap";
  hkdf_sha256(std::span<const std::uint8_t>(shared, 32), std::span<const std::uint8_t>(salt, 64),
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(info), 12), std::span<std::uint8_t>(out, 32));
}

// Layout by offset: 0 version, 1 ephemeral public key (32), 33 wrap nonce (24), 57 wrapped file
// key (32 + 16 tag), 105 metadata nonce (24), 129 encrypted JSON with its 16-byte tag. The caller
// must make sure env has at least 145 bytes, as the size subtractions below are unsigned. The
// version byte is not checked here.
ByHand open_by_hand(const KeyPair& me, const std::vector<std::uint8_t>& env) {
  ByHand r;
  std::uint8_t shared[32], wk[32];
  // The recipient's secret with the ephemeral public key gives the same value that the sender got
  // from the ephemeral secret and the recipient's public key.
  if (crypto_scalarmult(shared, me.secret.data(), env.data() + 1) != 0) return r;
  hkdf_wrap_key(shared, env.data() + 1, me.pub.data(), wk);
  r.file_key.resize(32);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(r.file_key.data(), &n, nullptr, env.data() + 57, 48, nullptr, 0,
                                                 env.data() + 33, wk) != 0)
    return r;
  // The plaintext is shorter than the envelope by the 129 bytes before it and the 16-byte tag: a
  // 170-byte envelope holds 25 bytes of JSON.
  r.json.resize(env.size() - 129 - 16);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(r.json.data()), &n, nullptr,
                                                 env.data() + 129, env.size() - 129, nullptr, 0, env.data() + 105,
                                                 r.file_key.data()) != 0)
    return r;
  r.ok = true;
  return r;
}

// Seals an envelope by hand around any metadata plaintext.
std::string seal_by_hand(const KeyPair& to, std::string_view json, std::uint8_t version = 1) {
  KeyPair eph;
  Secret32 file_key = Secret32::random();
  std::uint8_t shared[32], wk[32];
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_EQ(crypto_scalarmult(shared, eph.secret.data(), to.pub.data()), 0);
  hkdf_wrap_key(shared, eph.pub.data(), to.pub.data(), wk);
  // 129 bytes of header and 16 of tag surround the JSON, so empty metadata still gives 145 bytes.
  std::vector<std::uint8_t> env(145 + json.size());
  env[0] = version;
  std::memcpy(env.data() + 1, eph.pub.data(), 32);
  randombytes_buf(env.data() + 33, 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 57, &n, file_key.data(), 32, nullptr, 0, nullptr,
                                             env.data() + 33, wk);
  randombytes_buf(env.data() + 105, 24);
  crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 129, &n, reinterpret_cast<const std::uint8_t*>(json.data()),
                                             json.size(), nullptr, 0, nullptr, env.data() + 105, file_key.data());
  return base64url_encode(env);
}

TEST(Envelope, RoundTripsMetadataAndFileKey) {
  KeyPair device;
  FileMeta minimal;
  minimal.name = "a.txt";
  minimal.size = 5;
  for (const FileMeta& meta : {full_meta(), minimal}) {
    auto wrapped = wrap_metadata(device.pub, meta);
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().display();
    // The text form is base64url without padding.
    EXPECT_EQ(wrapped->encrypted_meta.find('='), std::string::npos);
    auto opened = unwrap_metadata(device.secret, wrapped->encrypted_meta);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->meta, meta);
    EXPECT_TRUE(opened->file_key == wrapped->file_key);
  }
  // Every envelope has its own file key and ephemeral key.
  auto a = wrap_metadata(device.pub, minimal), b = wrap_metadata(device.pub, minimal);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->encrypted_meta, b->encrypted_meta);
  EXPECT_FALSE(a->file_key == b->file_key);
}

TEST(Envelope, ByteLayoutOpensByHand) {
  KeyPair device;
  FileMeta meta;
  meta.name = "a.txt";
  meta.size = 5;
  auto wrapped = wrap_metadata(device.pub, meta);
  ASSERT_TRUE(wrapped.ok());
  auto env = base64url_decode(wrapped->encrypted_meta);
  ASSERT_TRUE(env.ok());
  // The JSON is compact, with name before size and no entry for the fields left unset. The exact
  // text matters, as both the length and the content are compared below.
  const std::string json = R"({"name":"a.txt","size":5})";
  // Also protects open_by_hand, which reads at fixed offsets without checking the length.
  ASSERT_EQ(env->size(), 145 + json.size());
  EXPECT_EQ((*env)[0], 1);
  auto by_hand = open_by_hand(device, *env);
  ASSERT_TRUE(by_hand.ok);
  EXPECT_EQ(by_hand.json, json);
  EXPECT_EQ(0, std::memcmp(by_hand.file_key.data(), wrapped->file_key.data(), 32));
}

TEST(Envelope, OpensAnEnvelopeSealedByAnotherImplementation) {
  KeyPair device;
  // The JSON has its keys in another order and one that FileMeta does not know, and neither may
  // stop it from loading.
  auto opened = unwrap_metadata(device.secret, seal_by_hand(device, R"({"size":9,"name":"x","other":[1]})"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->meta.name, "x");
  EXPECT_EQ(opened->meta.size, 9u);
}

TEST(Envelope, ZeroRecipientKeyIsRefused) {
  auto r = wrap_metadata(Bytes32{}, full_meta());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Crypto);
  EXPECT_EQ(r.error().text(), "invalid recipient key");
}

TEST(Envelope, UnwrapFailures) {
  KeyPair device, other;
  auto wrapped = wrap_metadata(device.pub, full_meta());
  ASSERT_TRUE(wrapped.ok());
  const std::string text = wrapped->encrypted_meta;
  auto env = *base64url_decode(text);
  // Flips bits in a fresh copy, so cases do not affect each other. The mask must not be zero;
  // changed(0, 3) turns version 1 into 2, as 1 ^ 3 = 2.
  auto changed = [&](std::size_t at, std::uint8_t x) {
    auto e = env;
    e[at] ^= x;
    return base64url_encode(e);
  };
  auto cut = [&](std::size_t n) { return base64url_encode(std::span(env).first(n)); };

  // The cases follow the steps of opening: text decoding, length and version, unwrapping the file
  // key, decrypting the metadata, parsing the JSON. Changing the ephemeral key, the wrap nonce or
  // the wrapped key gives the same error as using another device's secret, since in each case the
  // file key fails to authenticate. Damage from offset 105 on leaves the file key intact and is
  // reported as a metadata failure.
  struct Case {
    const char* what;
    std::string text;
    const Secret32* secret;
    quil::ErrorKind kind;
    const char* error;  // nullptr: a Json error
  } cases[] = {
      {"padding", text + "=", &device.secret, quil::ErrorKind::Crypto,
       "invalid base64url"},
      {"standard alphabet", "+" + text.substr(1), &device.secret, quil::ErrorKind::Crypto, "invalid base64url"},
      {"144 bytes", cut(144), &device.secret, quil::ErrorKind::Crypto, "malformed metadata"},
      {"empty", "", &device.secret, quil::ErrorKind::Crypto, "malformed metadata"},
      {"version 2", changed(0, 3), &device.secret, quil::ErrorKind::Crypto, "malformed metadata"},
      {"another device", text, &other.secret, quil::ErrorKind::Crypto, "metadata is not addressed to this device"},
      {"ephemeral key changed", changed(5, 1), &device.secret, quil::ErrorKind::Crypto,
       "metadata is not addressed to this device"},
      {"wrap nonce changed", changed(40, 1), &device.secret, quil::ErrorKind::Crypto,
       "metadata is not addressed to this device"},
      {"wrapped key changed", changed(60, 1), &device.secret, quil::ErrorKind::Crypto,
       "metadata is not addressed to this device"},
      {"metadata nonce changed", changed(110, 1), &device.secret, quil::ErrorKind::Crypto,
       "metadata authentication failed"},
      {"metadata changed", changed(130, 1), &device.secret, quil::ErrorKind::Crypto, "metadata authentication failed"},
      {"metadata tag cut", cut(env.size() - 1), &device.secret, quil::ErrorKind::Crypto,
       "metadata authentication failed"},
      {"145 bytes, empty metadata", seal_by_hand(device, ""), &device.secret, quil::ErrorKind::Json, nullptr},
      {"not a FileMeta", seal_by_hand(device, R"({"name":"x"})"), &device.secret, quil::ErrorKind::Json, nullptr},
  };
  for (const auto& c : cases) {
    auto r = unwrap_metadata(*c.secret, c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
  // Non-zero unused bits in the last character: a 170-byte envelope leaves two unused bits.
  FileMeta minimal;
  minimal.name = "a.txt";
  minimal.size = 5;
  auto small = wrap_metadata(device.pub, minimal);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->encrypted_meta.size() % 4, 3u);
  // The unchanged text must open first, so that the refusal below can only come from the one
  // altered character.
  ASSERT_TRUE(unwrap_metadata(device.secret, small->encrypted_meta).ok());
  std::string bits = small->encrypted_meta;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A character's position in the alphabet is its 6-bit value, so this sets the lowest unused bit,
  // turning for example A (0) into B (1). The decoded bytes would be the same, yet the text must
  // be refused, so that an envelope has only one accepted spelling.
  bits.back() = alphabet[(std::strchr(alphabet, bits.back()) - alphabet) | 1];
  auto r = unwrap_metadata(device.secret, bits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid base64url");
}

}  // namespace
