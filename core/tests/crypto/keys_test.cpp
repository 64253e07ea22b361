/*
 * Pins the text form of keys, the derivation of keys and the value type that holds a secret. Byte
 * strings go through base64url_encode and back through base64url_decode, which accepts a single
 * spelling for each value; decode_key32 adds a length check of 32 bytes on top of that. HKDF
 * output is compared with published vectors, and Secret32 is compared by value. Failures are
 * checked down to their text, so rewording an error breaks these tests.
 */
#include "crypto/keys.hpp"

#include <gtest/gtest.h>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;
using quil::test::as_bytes;
using quil::test::from_hex;
using quil::test::hex;

TEST(Base64url, EncodesRfc4648VectorsWithoutPadding) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},     {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
}

TEST(Base64url, UsesTheUrlSafeAlphabet) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the URL-safe
  // alphabet differs from the standard one.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  auto back = base64url_decode("-_-_");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
}

TEST(Base64url, RefusesPaddingForeignCharactersAndNonZeroTrailingBits) {
  // "Zh" carries two characters for one byte, and the low four bits of "h" (33, binary 100001) are
  // not zero. "Z" and "Zm9vY" leave a lone character, whose six bits cannot fill a byte.
  for (const char* bad : {"Zg==", "Zm8=", "Zg=", "+/8", "Zm9v+w", "Zm9v/w", "Zh", "Zm9", "Z", "Zm9vY", "Zm 9v", "Zm9v\n",
                          "\xc3\xa9"}) {
    auto r = base64url_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), quil::ErrorKind::Crypto);
    EXPECT_EQ(r.error().text(), "invalid base64url") << bad;
  }
  // "Zm9" would need zero bits where "9" has them; "Zm8" is the valid form of "fo".
  EXPECT_TRUE(base64url_decode("Zm8").ok());
}

TEST(DecodeKey32, AcceptsExactly32Bytes) {
  Bytes32 key;
  // The cast wraps values past 255, so i = 31 gives 280 - 256 = 24.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const std::string text = base64url_encode(key);
  // 256 bits need 43 characters: 42 carry 252 bits, and the last carries 4 bits and two zero bits.
  ASSERT_EQ(text.size(), 43u);
  auto r = decode_key32(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, key);

  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {text + "=", "invalid base64url"},
      {"+" + text.substr(1), "invalid base64url"},
      {"/" + text.substr(1), "invalid base64url"},
      {base64url_encode(std::vector<std::uint8_t>(31, 7)), "expected 32 bytes"},
      {base64url_encode(std::vector<std::uint8_t>(33, 7)), "expected 32 bytes"},
      {"", "expected 32 bytes"},
  };
  // The alphabet is judged before the length. The empty text is valid base64url for zero bytes, so
  // it fails on its length instead.
  for (const auto& c : cases) {
    auto bad = decode_key32(c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_EQ(bad.error().kind(), quil::ErrorKind::Crypto);
    EXPECT_EQ(bad.error().text(), c.error) << c.text;
    EXPECT_EQ(bad.error().display(), std::string("cryptographic failure: ") + c.error);
  }
}

// The range is half open, and the bounds are int so that 0x100 can be the end and 0xff the last
// byte.
std::string iota_hex(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return hex(v.data(), v.size());
}

TEST(HkdfSha256, MatchesRfc5869TestCases) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t len;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {iota_hex(0x00, 0x50), iota_hex(0x60, 0xb0), iota_hex(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto ikm = from_hex(c.ikm), salt = from_hex(c.salt), info = from_hex(c.info);
    // The size of the output buffer sets how much is derived: 82 bytes take two whole SHA-256
    // blocks of 32 and 18 bytes of a third.
    std::vector<std::uint8_t> out(c.len);
    hkdf_sha256(ikm, salt, info, out);
    EXPECT_EQ(hex(out.data(), out.size()), c.okm);
  }
}

TEST(Secret32, RandomSecretsDifferAndCompareByValue) {
  Secret32 a = Secret32::random(), b = Secret32::random();
  EXPECT_FALSE(a == b);
  Secret32 c = a;
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(Secret32() == Secret32(Bytes32{}));
}

}  // namespace
