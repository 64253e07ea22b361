// BLAKE3 compression and multi-input hashing in plain C++, for any machine.
#include "crypto/blake3_internal.hpp"

namespace quil::crypto::blake3_detail {

namespace {

// The count must lie between 1 and 31, because with c = 0 the left shift would be by 32 bits,
// which is undefined for a 32-bit word; g passes only 16, 12, 8 and 7.
inline std::uint32_t rotr32(std::uint32_t w, unsigned c) { return (w >> c) | (w << (32 - c)); }

__attribute__((always_inline)) inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals. Calls
// within one group touch disjoint words, so their order is free, but the diagonal group needs the
// finished columns.
__attribute__((always_inline)) inline void round_fn(std::uint32_t s[16], const std::uint32_t m[16], int r) {
  const std::uint8_t* k = kMsgSchedule[r];
  g(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
  g(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
  g(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
  g(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
  g(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
  g(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
  g(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
  g(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
}

// Leaves the raw state in s without the feed-forward, so compress_portable can form all 16 output
// words while hash_many_portable computes just the eight it chains.
inline void compress_rounds(std::uint32_t s[16], const std::uint32_t cv[8],
                            const std::uint8_t* block, std::uint8_t block_len,
                            std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32_le(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIv[0];
  s[9] = kIv[1];
  s[10] = kIv[2];
  s[11] = kIv[3];
  // The counter goes in low word first: 0x100000002 gives s[12] = 2 and s[13] = 1.
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  round_fn(s, m, 0);
  round_fn(s, m, 1);
  round_fn(s, m, 2);
  round_fn(s, m, 3);
  round_fn(s, m, 4);
  round_fn(s, m, 5);
  round_fn(s, m, 6);
}

}  // namespace

void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                       std::uint32_t out[16]) {
  std::uint32_t s[16];
  compress_rounds(s, cv, block, block_len, counter, flags);
  // out must not overlap cv, since out[i] is written before cv[i] is read for the upper half.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t n = 0; n < num_inputs; ++n) {
    std::uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = key[i];
    std::uint8_t block_flags = flags | flags_start;
    const std::uint8_t* in = inputs[n];
    for (std::size_t b = 0; b < blocks; ++b) {
      // With blocks == 1 the single block carries both the start and the end flags. With blocks ==
      // 0 the loop is skipped and the key itself is written out.
      if (b + 1 == blocks) block_flags |= flags_end;
      std::uint32_t s[16];
      compress_rounds(s, cv, in + b * kBlockLen, kBlockLen, counter, block_flags);
      for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
      block_flags = flags;
    }
    for (int i = 0; i < 8; ++i) store32_le(out + n * kOutLen + 4 * i, cv[i]);
    // The counter stays the same for all blocks of one input and moves only between inputs.
    if (increment_counter) ++counter;
  }
}

}  // namespace quil::crypto::blake3_detail
