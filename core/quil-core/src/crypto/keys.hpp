// Key material helpers: the secure random source, 32-byte secrets that wipe themselves,
// base64url without padding, the 32-byte key decoder and HKDF-SHA256.
//
// Errors: base64url_decode gives Crypto "invalid base64url"; decode_key32 gives Crypto
// "invalid base64url" or "expected 32 bytes". Everything else here cannot fail.
// Thread-safe: pure functions; the random source is libsodium's (the kernel's generator).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quil::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

// Makes sure libsodium is initialised; every entry point of this module calls it.
void ensure_sodium();

// Fills the buffer from the operating system's cryptographically secure random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites memory with zeros in a way the compiler does not remove.
void wipe(void* p, std::size_t n);
template <class T, std::size_t N>
void wipe(std::array<T, N>& a) {
  wipe(a.data(), sizeof(T) * N);
}
void wipe(std::string& s);
void wipe(std::vector<std::uint8_t>& v);

// 32 secret bytes (a seed, a key-agreement secret, a file key) that are overwritten with
// zeros whenever a holder lets go of them.
class Secret32 {
 public:
  Secret32() { bytes_.fill(0); }
  explicit Secret32(const Bytes32& b) : bytes_(b) {}
  Secret32(const Secret32& o) : bytes_(o.bytes_) {}
  Secret32& operator=(const Secret32& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret32() { wipe(bytes_); }

  static Secret32 random();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return 32; }
  std::span<const std::uint8_t, 32> span() const { return std::span<const std::uint8_t, 32>(bytes_); }
  const Bytes32& bytes() const { return bytes_; }
  bool operator==(const Secret32& o) const;  // constant time

 private:
  Bytes32 bytes_;
};

// RFC 4648 base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Refuses padding, characters outside the alphabet, a length of 1 mod 4 and non-zero unused
// bits in the last character: Crypto "invalid base64url".
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// A 32-byte key in base64url; Crypto "invalid base64url" or "expected 32 bytes".
Result<Bytes32> decode_key32(std::string_view text);

// HKDF-SHA256 (RFC 5869): extract with the salt, expand with the info to out.size() bytes
// (at most 8160).
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace quil::crypto
