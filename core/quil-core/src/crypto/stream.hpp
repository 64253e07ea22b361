// The relay payload cipher: XChaCha20-Poly1305 in the STREAM construction.
//
// Layout: a 19-byte random nonce prefix, then segments of 65536 plaintext bytes each sealed
// with a 16-byte tag (65552 bytes), then exactly one final segment of 0..65536 plaintext bytes
// plus its tag. Segment i (from 0) uses the nonce prefix || i as 4 bytes big-endian || 1 for
// the final segment, 0 otherwise. No associated data.
//
// Errors (Crypto, fixed texts): sealing "stream encryption failed"; decrypting "relay payload
// authentication failed" (push), "relay payload truncated" and "relay payload truncated or
// corrupted" (finish). Unauthenticated plaintext is never handed out.
// Threading: an encryptor or decryptor belongs to one task at a time; no locks, no blocking.
// Key copies are wiped when the encryptor/decryptor finishes or is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "crypto/keys.hpp"
#include "util/error.hpp"

namespace quil::crypto {

constexpr std::size_t kStreamPrefixLen = 19;
constexpr std::size_t kStreamSegmentLen = 65536;
constexpr std::size_t kStreamTagLen = 16;
constexpr std::size_t kStreamSealedSegmentLen = kStreamSegmentLen + kStreamTagLen;

using StreamPrefix = std::array<std::uint8_t, kStreamPrefixLen>;

// The payload length for a plaintext of `size` bytes: 19 + size + 16 per segment.
std::uint64_t relay_payload_len(std::uint64_t size);

class RelayEncryptor {
 public:
  // An encryptor under the file key with a fresh random nonce prefix.
  explicit RelayEncryptor(const Secret32& file_key);
  RelayEncryptor(const Secret32& file_key, const StreamPrefix& prefix);
  ~RelayEncryptor();
  RelayEncryptor(RelayEncryptor&&) noexcept;
  RelayEncryptor& operator=(RelayEncryptor&&) noexcept;
  RelayEncryptor(const RelayEncryptor&) = delete;
  RelayEncryptor& operator=(const RelayEncryptor&) = delete;

  // The 19 bytes that go out before the first sealed segment.
  const StreamPrefix& prefix() const { return prefix_; }

  // Seals a segment that is not the last: exactly 65536 bytes in, 65552 out. Fails when the
  // counter is exhausted, the segment has another size or the encryptor has finished.
  Result<std::vector<std::uint8_t>> seal_next(std::span<const std::uint8_t> segment);
  // Seals the final segment (0..65536 bytes) and wipes the key: nothing can be sealed after.
  Result<std::vector<std::uint8_t>> seal_last(std::span<const std::uint8_t> segment);

  // For sealing several segments at once on several threads. reserve() checks a segment as
  // seal_next / seal_last would and gives its index; after the last one nothing more can be
  // reserved, but the key stays until wipe(). seal_reserved() seals a reserved segment into
  // `out` (segment.size() + 16 bytes); calls for distinct segments may run at the same time,
  // while nothing else uses the encryptor. Same failures as seal_next / seal_last.
  Result<std::uint32_t> reserve(std::size_t segment_len, bool last);
  Status seal_reserved(std::uint32_t index, bool last, std::span<const std::uint8_t> segment,
                       std::uint8_t* out) const;
  void wipe();

  std::uint32_t counter() const { return counter_; }
  void set_counter_for_test(std::uint32_t c) { counter_ = c; }

 private:
  Secret32 key_;
  StreamPrefix prefix_{};
  std::uint32_t counter_ = 0;
  bool finished_ = false;
};

class RelayDecryptor {
 public:
  explicit RelayDecryptor(const Secret32& file_key);
  ~RelayDecryptor();
  RelayDecryptor(RelayDecryptor&&) noexcept;
  RelayDecryptor& operator=(RelayDecryptor&&) noexcept;
  RelayDecryptor(const RelayDecryptor&) = delete;
  RelayDecryptor& operator=(const RelayDecryptor&) = delete;

  // Takes received bytes of any length and gives the plaintext of every segment that is
  // complete and followed by at least one more byte (the last one is kept for finish()).
  Result<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> bytes);
  // The same as push() for one batch of received bytes, with the segments it completes opened
  // through `run(n, part)`, which must call part(i) once for each i in [0, n) (several at once,
  // on other threads, if it likes) and return when every call is done. The segments are read
  // from `bytes` where they lie (only one begun by an earlier push is put together first), and
  // their plaintext comes in one buffer.
  using PartRunner = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
  Result<std::vector<std::uint8_t>> push_in_parts(std::span<const std::uint8_t> bytes, std::size_t parts,
                                                  const PartRunner& run);
  // The end of the payload: opens what is left as the final segment. Once only.
  Result<std::vector<std::uint8_t>> finish();

  void set_counter_for_test(std::uint32_t c) { counter_ = c; }

 private:
  void finish_up();

  Secret32 key_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first unread byte of buf_
  bool started_ = false;
  bool finished_ = false;
  StreamPrefix prefix_{};
  std::uint32_t counter_ = 0;
};

}  // namespace quil::crypto
