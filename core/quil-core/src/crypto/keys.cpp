/*
 * Supplies the basic key handling on top of libsodium: random bytes, wiping, base64url text and
 * HKDF-SHA256. Functions that depend on an initialised library call ensure_sodium themselves, so
 * callers need no set-up step. Key text passes through the strict base64url decoder before its
 * length is checked.
 */
#include "crypto/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace quil::crypto {

void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together.
  // sodium_init returns 1 if the library was already initialised, so only a negative result is
  // fatal.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can work
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(void* p, std::size_t n) {
  // An empty container may have a null data pointer, so zero lengths are skipped. sodium_memzero
  // is used because a plain memset of a dying buffer may be optimised away.
  if (n) sodium_memzero(p, n);
}
// Zeroes the size() bytes in use and leaves the length unchanged, so wipe before clearing or
// shrinking the string.
void wipe(std::string& s) { wipe(s.data(), s.size()); }
void wipe(std::vector<std::uint8_t>& v) { wipe(v.data(), v.size()); }

Secret32 Secret32::random() {
  Secret32 s;
  random_bytes(std::span<std::uint8_t>(s.bytes_));
  return s;
}

bool Secret32::operator==(const Secret32& o) const {
  ensure_sodium();
  // Compares in constant time, so the duration does not reveal where two secrets first differ.
  return sodium_memcmp(bytes_.data(), o.bytes_.data(), 32) == 0;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Also reached for '=', '+' and '/', so padded text and the standard base64 alphabet are
  // rejected.
  return -1;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds n * 4 / 3 up, the exact unpadded length: 32 bytes give 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte becomes two characters, the second padded with four zero bits: 0xFF is
  // written as "_w".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // A single character left over from groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return CoreError::crypto("invalid base64url");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return CoreError::crypto("invalid base64url");
    // For "_w" the values 63 and 48 make acc = 4080 with 12 bits; the top eight give 0xFF and the
    // remaining four are zero. "_x" would leave 1 behind and is refused below, so each byte string
    // has just one accepted spelling.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The last character may carry 2 or 4 bits that belong to no byte: they must be zero.
  if (acc != 0) return CoreError::crypto("invalid base64url");
  return out;
}

Result<Bytes32> decode_key32(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes.ok()) return std::move(bytes).error();
  if (bytes->size() != 32) {
    // Input of the wrong length may still be secret material, so it is wiped before the error
    // returns.
    wipe(*bytes);
    return CoreError::crypto("expected 32 bytes");
  }
  Bytes32 key;
  std::memcpy(key.data(), bytes->data(), 32);
  wipe(*bytes);
  return key;
}

// out may be at most 8160 bytes, which is 255 rounds of 32.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  ensure_sodium();
  constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  // Extract: PRK = HMAC(salt, IKM); an absent salt is HashLen zero bytes.
  std::uint8_t zero_salt[kHashLen] = {};
  std::uint8_t prk[kHashLen];
  crypto_auth_hmacsha256_state st;
  if (salt.empty()) {
    crypto_auth_hmacsha256_init(&st, zero_salt, kHashLen);
  } else {
    crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  }
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  std::uint8_t t[kHashLen];
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    crypto_auth_hmacsha256_init(&st, prk, kHashLen);
    // The first round has no previous block to chain in.
    if (i > 1) crypto_auth_hmacsha256_update(&st, t, kHashLen);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t);
    // The last block is cut to fit: a 48-byte out takes 32 bytes, then 16.
    std::size_t n = std::min(kHashLen, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
    // The one-byte counter would wrap to 0 after 255, so the loop must end here.
    if (i == 255) break;
  }
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
  wipe(&st, sizeof st);
}

}  // namespace quil::crypto
