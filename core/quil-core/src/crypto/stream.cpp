/*
 * Encrypts and decrypts a payload as separately sealed segments whose nonces carry their index and
 * a last flag, so reordered, dropped or cut segments fail to open. An encryptor is driven by
 * seal_next and seal_last, or by reserve, seal_reserved and then wipe for parallel work. The
 * decryptor collects received bytes in buf_, opens a segment once more bytes follow it, and leaves
 * the rest to finish(). The counter must advance in payload order on both sides.
 */
#include "crypto/stream.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quil::crypto {

namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;
// The fixed offsets 19 to 23 in segment_nonce rely on this sum being exactly 24.
static_assert(sizeof(Nonce) == kStreamPrefixLen + 4 + 1);
// No segment but the last may use this index, so the counter never wraps to 0 and repeats a nonce.
constexpr std::uint32_t kLastCounter = std::numeric_limits<std::uint32_t>::max();

// Index 258 is stored as the bytes 0, 0, 1, 2, followed by the last flag.
Nonce segment_nonce(const StreamPrefix& prefix, std::uint32_t i, bool last) {
  Nonce n;
  std::memcpy(n.data(), prefix.data(), kStreamPrefixLen);
  n[19] = static_cast<std::uint8_t>(i >> 24);
  n[20] = static_cast<std::uint8_t>(i >> 16);
  n[21] = static_cast<std::uint8_t>(i >> 8);
  n[22] = static_cast<std::uint8_t>(i);
  n[23] = last ? 1 : 0;
  return n;
}

// Replaces what `out` held, whereas open() appends to it.
bool seal(const Secret32& key, const Nonce& nonce, std::span<const std::uint8_t> plain,
          std::vector<std::uint8_t>& out) {
  out.resize(plain.size() + kStreamTagLen);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                      nullptr, 0, nullptr, nonce.data(), key.data());
  if (rc != 0) return false;
  out.resize(len);
  return true;
}

// Opens one sealed segment and appends its plaintext to out; false when it does not verify.
bool open(const Secret32& key, const Nonce& nonce, const std::uint8_t* sealed, std::size_t len,
          std::vector<std::uint8_t>& out) {
  // Without this test the subtraction below would wrap for a piece shorter than a tag.
  if (len < kStreamTagLen) return false;
  std::size_t at = out.size();
  out.resize(at + len - kStreamTagLen);
  unsigned long long plain_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data() + at, &plain_len, nullptr, sealed,
                                                      len, nullptr, 0, nonce.data(), key.data());
  if (rc != 0) {
    // Cuts off only this segment's space; plaintext appended by earlier calls stays.
    out.resize(at);
    return false;
  }
  return true;
}

}  // namespace

// An empty payload still has one segment: size 0 gives 19 + 16 = 35, 65536 gives 65571, and 65537
// needs two tags and gives 65588.
std::uint64_t relay_payload_len(std::uint64_t size) {
  std::uint64_t segments = size / kStreamSegmentLen + (size % kStreamSegmentLen != 0 ? 1 : 0) + (size == 0 ? 1 : 0);
  return kStreamPrefixLen + size + kStreamTagLen * segments;
}

RelayEncryptor::RelayEncryptor(const Secret32& file_key) : key_(file_key) {
  random_bytes(std::span<std::uint8_t>(prefix_));
}

// The caller must not reuse a prefix with the same key for other data, as the nonces would repeat.
RelayEncryptor::RelayEncryptor(const Secret32& file_key, const StreamPrefix& prefix)
    : key_(file_key), prefix_(prefix) {
  ensure_sodium();
}

RelayEncryptor::~RelayEncryptor() = default;
RelayEncryptor::RelayEncryptor(RelayEncryptor&& o) noexcept
    : key_(o.key_), prefix_(o.prefix_), counter_(o.counter_), finished_(o.finished_) {
  // Secret32 is copied, not moved, so the source is zeroed and closed here. Otherwise two
  // encryptors could seal different data under the same nonces.
  o.key_ = Secret32();
  o.finished_ = true;
}
RelayEncryptor& RelayEncryptor::operator=(RelayEncryptor&& o) noexcept {
  // Without this test a self-assignment would zero its own key.
  if (this != &o) {
    key_ = o.key_;
    prefix_ = o.prefix_;
    counter_ = o.counter_;
    finished_ = o.finished_;
    o.key_ = Secret32();
    o.finished_ = true;
  }
  return *this;
}

Result<std::vector<std::uint8_t>> RelayEncryptor::seal_next(std::span<const std::uint8_t> segment) {
  // A segment before the last must be full because the decryptor cuts the payload at fixed steps
  // of 65552 bytes.
  if (finished_ || counter_ == kLastCounter || segment.size() != kStreamSegmentLen)
    return CoreError::crypto("stream encryption failed");
  std::vector<std::uint8_t> out;
  if (!seal(key_, segment_nonce(prefix_, counter_, false), segment, out))
    return CoreError::crypto("stream encryption failed");
  ++counter_;
  return out;
}

Result<std::vector<std::uint8_t>> RelayEncryptor::seal_last(std::span<const std::uint8_t> segment) {
  if (finished_ || segment.size() > kStreamSegmentLen) return CoreError::crypto("stream encryption failed");
  std::vector<std::uint8_t> out;
  bool ok = seal(key_, segment_nonce(prefix_, counter_, true), segment, out);
  // Set even when sealing failed, so the last nonce cannot be used for a second attempt.
  finished_ = true;
  key_ = Secret32();
  if (!ok) return CoreError::crypto("stream encryption failed");
  return out;
}

// Indexes are handed out in call order and counter_ has no lock, so segments must be reserved one
// at a time in payload order.
Result<std::uint32_t> RelayEncryptor::reserve(std::size_t segment_len, bool last) {
  if (finished_ || segment_len > kStreamSegmentLen || (!last && (counter_ == kLastCounter || segment_len != kStreamSegmentLen)))
    return CoreError::crypto("stream encryption failed");
  const std::uint32_t index = counter_;
  if (last) finished_ = true;
  else ++counter_;
  return index;
}

// `index` and `last` must be those of the matching reserve() call, and the call must come before
// wipe() zeroes the key. It only reads members, which lets distinct segments run in parallel.
Status RelayEncryptor::seal_reserved(std::uint32_t index, bool last, std::span<const std::uint8_t> segment,
                                     std::uint8_t* out) const {
  const Nonce nonce = segment_nonce(prefix_, index, last);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, segment.data(), segment.size(), nullptr, 0, nullptr,
                                                 nonce.data(), key_.data()) != 0)
    return CoreError::crypto("stream encryption failed");
  return ok_status();
}

void RelayEncryptor::wipe() {
  finished_ = true;
  key_ = Secret32();
}

RelayDecryptor::RelayDecryptor(const Secret32& file_key) : key_(file_key) {
  ensure_sodium();
  buf_.reserve(kStreamSealedSegmentLen);
}

RelayDecryptor::~RelayDecryptor() { finish_up(); }

RelayDecryptor::RelayDecryptor(RelayDecryptor&& o) noexcept
    : key_(o.key_), buf_(std::move(o.buf_)), start_(o.start_), started_(o.started_),
      finished_(o.finished_), prefix_(o.prefix_), counter_(o.counter_) {
  o.key_ = Secret32();
  // A moved-from vector has no guaranteed content; clearing it keeps it in step with start_ at 0.
  o.buf_.clear();
  o.start_ = 0;
  o.finished_ = true;
}

RelayDecryptor& RelayDecryptor::operator=(RelayDecryptor&& o) noexcept {
  if (this != &o) {
    // Wipes this object's own key and buffered bytes before they are replaced.
    finish_up();
    key_ = o.key_;
    buf_ = std::move(o.buf_);
    start_ = o.start_;
    started_ = o.started_;
    finished_ = o.finished_;
    prefix_ = o.prefix_;
    counter_ = o.counter_;
    o.key_ = Secret32();
    o.buf_.clear();
    o.start_ = 0;
    o.finished_ = true;
  }
  return *this;
}

// started_ is left as it was, because finish() uses it to choose its error text.
void RelayDecryptor::finish_up() {
  finished_ = true;
  key_ = Secret32();
  wipe(buf_);
  buf_.clear();
  start_ = 0;
}

Result<std::vector<std::uint8_t>> RelayDecryptor::push(std::span<const std::uint8_t> bytes) {
  if (finished_) return CoreError::crypto("relay payload authentication failed");
  // Drop what was consumed before appending, so the buffer stays near one sealed segment plus
  // one received piece.
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::vector<std::uint8_t> out;
  if (!started_) {
    // The prefix may arrive in pieces; until all 19 bytes are here the result is empty but
    // successful.
    if (buf_.size() < kStreamPrefixLen) return out;
    std::memcpy(prefix_.data(), buf_.data(), kStreamPrefixLen);
    start_ = kStreamPrefixLen;
    counter_ = 0;
    started_ = true;
  }
  // A full segment is opened only when more bytes follow it: the last segment, even a full
  // one, waits for finish().
  while (buf_.size() - start_ > kStreamSealedSegmentLen) {
    if (counter_ == kLastCounter ||
        !open(key_, segment_nonce(prefix_, counter_, false), buf_.data() + start_, kStreamSealedSegmentLen, out)) {
      // Segments opened earlier in this call are discarded too, and the decryptor accepts nothing
      // more.
      wipe(out);
      finish_up();
      return CoreError::crypto("relay payload authentication failed");
    }
    start_ += kStreamSealedSegmentLen;
    ++counter_;
  }
  return out;
}

Result<std::vector<std::uint8_t>> RelayDecryptor::push_in_parts(std::span<const std::uint8_t> bytes, std::size_t parts,
                                                                const PartRunner& run) {
  // Before the prefix is complete, push() does the work, since it alone parses the prefix.
  if (!started_ || finished_) return push(bytes);
  // What the last push held back (at most one sealed segment) comes first.
  const std::size_t held = buf_.size() - start_;
  // Example: 100 bytes held and 131104 received make 131204, so n is 131203 / 65552 = 2. Segment 1
  // starts at offset 65452 of `bytes`, and the last 100 bytes are held back.
  const std::size_t total = held + bytes.size();
  if (total <= kStreamSealedSegmentLen) return push(bytes);
  // A full segment is opened only when more bytes follow it, as push() does.
  const std::size_t n = (total - 1) / kStreamSealedSegmentLen;
  std::vector<std::uint8_t> first;
  if (held > 0) {
    first.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
    first.insert(first.end(), bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(kStreamSealedSegmentLen - held));
  }
  auto source = [&](std::size_t k) -> const std::uint8_t* {
    if (held > 0 && k == 0) return first.data();
    return bytes.data() + (k * kStreamSealedSegmentLen - held);
  };
  std::vector<std::uint8_t> out(n * kStreamSegmentLen);
  // One byte per flag lets threads set neighbouring entries without a data race, which the packed
  // bits of vector<bool> would not.
  std::vector<std::uint8_t> opened(n, 0);
  // Kept between 1 and n, so the stride is never zero and no part is without work.
  const std::size_t p = std::max<std::size_t>(1, std::min(parts, n));
  run(p, [&](std::size_t part) {
    // Parts take segments in strides: with n = 7 and p = 3, part 0 opens 0, 3 and 6, and part 1
    // opens 1 and 4.
    for (std::size_t k = part; k < n; k += p) {
      // The 64-bit sum cannot wrap. A skipped segment keeps its flag at 0, so the whole batch
      // fails below.
      if (static_cast<std::uint64_t>(counter_) + k >= kLastCounter) continue;
      const Nonce nonce = segment_nonce(prefix_, static_cast<std::uint32_t>(counter_ + k), false);
      unsigned long long len = 0;
      opened[k] = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data() + k * kStreamSegmentLen, &len, nullptr,
                                                             source(k), kStreamSealedSegmentLen, nullptr, 0,
                                                             nonce.data(), key_.data()) == 0;
    }
  });
  for (std::size_t k = 0; k < n; ++k) {
    if (!opened[k]) {
      wipe(out);
      finish_up();
      return CoreError::crypto("relay payload authentication failed");
    }
  }
  // What follows the opened segments waits for the next push.
  buf_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n * kStreamSealedSegmentLen - held), bytes.end());
  start_ = 0;
  // Advanced only after run() has returned, because the parts read counter_ for their nonces.
  counter_ += static_cast<std::uint32_t>(n);
  return out;
}

Result<std::vector<std::uint8_t>> RelayDecryptor::finish() {
  if (finished_ && !started_) return CoreError::crypto("relay payload truncated");
  if (finished_) return CoreError::crypto("relay payload truncated or corrupted");
  if (!started_) {
    finish_up();
    return CoreError::crypto("relay payload truncated");
  }
  std::vector<std::uint8_t> out;
  // A payload cut at a segment border fails here: its last remaining segment was sealed with flag
  // 0 but is opened with flag 1.
  bool ok = open(key_, segment_nonce(prefix_, counter_, true), buf_.data() + start_, buf_.size() - start_, out);
  finish_up();
  if (!ok) return CoreError::crypto("relay payload truncated or corrupted");
  return out;
}

}  // namespace quil::crypto

