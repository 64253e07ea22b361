// BLAKE3 over eight inputs at once with AVX2 (this file is compiled with -mavx2; it is only
// called after a run-time check of the processor).
#include <immintrin.h>

#include "crypto/blake3_internal.hpp"

namespace quil::crypto::blake3_detail {

namespace {

constexpr std::size_t kDegree = 8;
// Four 64-byte blocks ahead of the one being loaded.
constexpr std::size_t kPrefetchAhead = 256;

static inline __m256i addv(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
static inline __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
static inline __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
// AVX2 has no 32-bit rotate instruction, but a rotation by whole bytes is a single shuffle.
// _mm256_set_epi8 lists the highest byte first, and the shuffle works within 128-bit lanes, hence
// the pattern given twice.
static inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                                13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Twelve is not a multiple of eight, so no byte shuffle can do it: two shifts whose counts add up
// to 32 are joined instead.
static inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
// Rotates right: byte 0 of the result comes from byte 1, so 0x44332211 becomes 0x11443322.
static inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,
                                                12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
static inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Mixes two message words into four state words. A vector v[i] holds state word i of eight
// separate hashes, so one call does the same step for all eight, and no data crosses between
// lanes.
__attribute__((always_inline)) static inline void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = addv(addv(v[a], v[b]), x);
  v[d] = rot16(xorv(v[d], v[a]));
  v[c] = addv(v[c], v[d]);
  v[b] = rot12(xorv(v[b], v[c]));
  v[a] = addv(addv(v[a], v[b]), y);
  v[d] = rot8(xorv(v[d], v[a]));
  v[c] = addv(v[c], v[d]);
  v[b] = rot7(xorv(v[b], v[c]));
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals. The
// diagonals read what the columns wrote, so the two groups cannot be swapped. The message stays in
// place; row r of the schedule picks the word order for the round.
__attribute__((always_inline)) static inline void round_fn(__m256i v[16], const __m256i m[16], int r) {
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

// 8x8 transpose of 32-bit words.
static inline void transpose8(__m256i* v) {
  // In these names letters are rows and digits are columns: ab0145 holds a0 b0 a1 b1 in the low
  // lane and a4 b4 a5 b5 in the high one.
  __m256i ab0145 = _mm256_unpacklo_epi32(v[0], v[1]);
  __m256i ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i cd0145 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i ef0145 = _mm256_unpacklo_epi32(v[4], v[5]);
  __m256i ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i gh0145 = _mm256_unpacklo_epi32(v[6], v[7]);
  __m256i gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);
  // Joining 64-bit pairs gives four rows of one column per lane: abcd04 is a0 b0 c0 d0, then a4 b4
  // c4 d4.
  __m256i abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
  __m256i abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  __m256i abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
  __m256i abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  __m256i efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
  __m256i efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  __m256i efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
  __m256i efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
  // Selector 0x20 joins the low lanes of both sources (columns 0 to 3), 0x31 the high lanes
  // (columns 4 to 7).
  v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

// Loads one 64-byte block from each of eight inputs as two 32-byte halves. After the two
// transposes m[w] holds message word w of all eight inputs, the layout that g needs.
static inline void load_msg(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  for (std::size_t i = 0; i < kDegree; ++i) {
    const std::uint8_t* p = inputs[i] + offset;
    // A prefetch is a hint that does not fault, so the address may lie past the end of the input.
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    m[i + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  }
  transpose8(m);
  transpose8(m + 8);
}

void hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t i = 0; i < kDegree; ++i) {
    // Chunks in a batch have consecutive numbers, while parent nodes pass false and share one
    // counter. The sum is made in 64 bits before the split, so a carry reaches the high word: from
    // 0xFFFFFFFF, lane 1 gets lo 0 and hi 1.
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    // With a single block this adds the end flags to the start flags that are still set, so that
    // block carries both.
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_msg(inputs, b * kBlockLen, m);
    // The block length is fixed at kBlockLen, so inputs must consist of full blocks; a short last
    // block goes through compress_portable in the Blake3 class.
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     counter_lo, counter_hi, set1(kBlockLen), set1(block_flags)};
    round_fn(v, m, 0);
    round_fn(v, m, 1);
    round_fn(v, m, 2);
    round_fn(v, m, 3);
    round_fn(v, m, 4);
    round_fn(v, m, 5);
    round_fn(v, m, 6);
    // Folding the two halves of the state gives the chaining value that enters the next block, so
    // the blocks of one input must run in order.
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
    // Drops the start flags after the first block.
    block_flags = flags;
  }
  // Until here h[w] holds word w of all eight results; the transpose makes h[i] the whole result
  // of input i, ready to store.
  transpose8(h);
  for (std::size_t i = 0; i < kDegree; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kOutLen), h[i]);
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  while (num_inputs >= kDegree) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Must advance along with inputs, or the next batch would be hashed under the chunk numbers of
    // this one.
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  // Takes the 0 to 7 inputs left over: of 13, eight are hashed above and five here. This call is
  // why blake3_kernel_supported asks for SSE4.1 as well as AVX2.
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                  flags_start, flags_end, out);
}

}  // namespace quil::crypto::blake3_detail
