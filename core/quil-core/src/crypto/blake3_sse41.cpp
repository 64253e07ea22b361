// BLAKE3 over four inputs at once with SSE4.1 (this file is compiled with -msse4.1; it is only
// called after a run-time check of the processor).
#include <immintrin.h>

#include "crypto/blake3_internal.hpp"

namespace quil::crypto::blake3_detail {

namespace {

constexpr std::size_t kDegree = 4;

static inline __m128i addv(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
static inline __m128i xorv(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
static inline __m128i set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
// Rotating by 16 swaps the two halves of each word, so one byte shuffle does it: 0x44332211
// becomes 0x22114433. _mm_set_epi8 lists its bytes from the highest down, so the index list reads
// right to left.
static inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Twelve is not a whole number of bytes, so this needs two shifts whose counts add up to 32; rot7
// works the same way.
static inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
static inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
static inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// Same steps as the portable g, but v[n] holds state word n of four separate inputs, one per
// 32-bit lane. Lanes never mix here.
__attribute__((always_inline)) static inline void g(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  v[a] = addv(addv(v[a], v[b]), x);
  v[d] = rot16(xorv(v[d], v[a]));
  v[c] = addv(v[c], v[d]);
  v[b] = rot12(xorv(v[b], v[c]));
  v[a] = addv(addv(v[a], v[b]), y);
  v[d] = rot8(xorv(v[d], v[a]));
  v[c] = addv(v[c], v[d]);
  v[b] = rot7(xorv(v[b], v[c]));
}

__attribute__((always_inline)) static inline void round_fn(__m128i v[16], const __m128i m[16], int r) {
  const std::uint8_t* k = kMsgSchedule[r];
  g(v, 0, 4, 8, 12, m[k[0]], m[k[1]]);
  g(v, 1, 5, 9, 13, m[k[2]], m[k[3]]);
  g(v, 2, 6, 10, 14, m[k[4]], m[k[5]]);
  g(v, 3, 7, 11, 15, m[k[6]], m[k[7]]);
  g(v, 0, 5, 10, 15, m[k[8]], m[k[9]]);
  g(v, 1, 6, 11, 12, m[k[10]], m[k[11]]);
  g(v, 2, 7, 8, 13, m[k[12]], m[k[13]]);
  g(v, 3, 4, 9, 14, m[k[14]], m[k[15]]);
}

// 4x4 transpose of 32-bit words.
static inline void transpose4(__m128i* v) {
  // Interleaving words gives a0 b0 a1 b1, and joining 64-bit halves then gives a0 b0 c0 d0. The
  // four temporaries take everything from v before the first row is overwritten.
  __m128i ab01 = _mm_unpacklo_epi32(v[0], v[1]);
  __m128i ab23 = _mm_unpackhi_epi32(v[0], v[1]);
  __m128i cd01 = _mm_unpacklo_epi32(v[2], v[3]);
  __m128i cd23 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab01, cd01);
  v[1] = _mm_unpackhi_epi64(ab01, cd01);
  v[2] = _mm_unpacklo_epi64(ab23, cd23);
  v[3] = _mm_unpackhi_epi64(ab23, cd23);
}

// Turns one block from each input into 16 vectors where m[w] holds word w of all four. Word 5 of
// input 2, for example, is loaded into lane 1 of m[6], and transposing m + 4 moves it to lane 2 of
// m[5]. Each input needs 64 readable bytes at offset, with no alignment requirement.
static inline void load_msg(const std::uint8_t* const* inputs, std::size_t offset, __m128i m[16]) {
  for (std::size_t i = 0; i < kDegree; ++i) {
    const std::uint8_t* p = inputs[i] + offset;
    m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    m[i + 4] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    m[i + 8] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    m[i + 12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  }
  transpose4(m);
  transpose4(m + 4);
  transpose4(m + 8);
  transpose4(m + 12);
}

// Needs exactly four input pointers and writes 128 bytes to out, which may be unaligned.
void hash4(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  // The alignment is required by _mm_load_si128 below, which faults on an address that is not a
  // multiple of 16.
  alignas(16) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t i = 0; i < kDegree; ++i) {
    // Adding in 64 bits before splitting carries into the high word: from counter 0xFFFFFFFE the
    // lanes get lo = FFFFFFFE, FFFFFFFF, 0, 1 and hi = 0, 0, 1, 1.
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_msg(inputs, b * kBlockLen, m);
    __m128i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     counter_lo, counter_hi, set1(kBlockLen), set1(block_flags)};
    round_fn(v, m, 0);
    round_fn(v, m, 1);
    round_fn(v, m, 2);
    round_fn(v, m, 3);
    round_fn(v, m, 4);
    round_fn(v, m, 5);
    round_fn(v, m, 6);
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
    // The start flags apply to the first block only, so they are dropped here.
    block_flags = flags;
  }
  // Until now h[w] held word w of every input. After both transposes h[i] holds words 0..3 of
  // input i and h[i + 4] words 4..7, so input 2 lands at out + 64 and out + 80.
  transpose4(h);
  transpose4(h + 4);
  for (std::size_t i = 0; i < kDegree; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kOutLen), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kOutLen + 16), h[i + 4]);
  }
}

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  // Ten inputs take two passes of four, and the last two go to the portable code with inputs, out
  // and, if it increments, the counter already moved on by eight. The output therefore matches a
  // purely portable run.
  while (num_inputs >= kDegree) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
}

}  // namespace quil::crypto::blake3_detail
