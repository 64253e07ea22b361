// BLAKE3 over sixteen inputs at once with AVX-512F (this file is compiled with -mavx512f; it is
// only called after a run-time check of the processor).
// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined vector, which
// -Wuninitialized and -Wmaybe-uninitialized report at every inlined use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "crypto/blake3_internal.hpp"

namespace quil::crypto::blake3_detail {

namespace {

// One 32-bit lane of a 512-bit vector per input.
constexpr std::size_t kDegree = 16;
constexpr std::size_t kPrefetchAhead = 256;

static inline __m512i addv(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
static inline __m512i xorv(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
static inline __m512i set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// Same mixing step as in the AVX2 kernel, on sixteen hashes at once. AVX-512F rotates 32-bit lanes
// directly, so the byte shuffles and shift pairs are not needed.
__attribute__((always_inline)) static inline void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = addv(addv(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(xorv(v[d], v[a]), 16);
  v[c] = addv(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xorv(v[b], v[c]), 12);
  v[a] = addv(addv(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xorv(v[d], v[a]), 8);
  v[c] = addv(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xorv(v[b], v[c]), 7);
}

// Columns first, then diagonals, which depend on the results of the columns. The index r selects a
// row of the schedule, so the message vectors are never moved between rounds.
__attribute__((always_inline)) static inline void round_fn(__m512i v[16], const __m512i m[16], int r) {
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

// 16x16 transpose of 32-bit words: within 128-bit lanes first, then of the lanes.
static inline void transpose16(__m512i* v) {
  // Holds the half-done result, because the second loop gathers from all four row groups and would
  // otherwise read rows of v that it had already overwritten.
  __m512i q[16];
  for (int g4 = 0; g4 < 4; ++g4) {
    __m512i* r = v + 4 * g4;
    // The unpack instructions work inside each 128-bit lane: ab_lo has a0 b0 a1 b1 in lane 0 and
    // a4 b4 a5 b5 in lane 1.
    __m512i ab_lo = _mm512_unpacklo_epi32(r[0], r[1]);
    __m512i ab_hi = _mm512_unpackhi_epi32(r[0], r[1]);
    __m512i cd_lo = _mm512_unpacklo_epi32(r[2], r[3]);
    __m512i cd_hi = _mm512_unpackhi_epi32(r[2], r[3]);
    // q[4*k + g4]: rows 4*g4..4*g4+3 at the columns 4*L + k of each lane L.
    q[0 + g4] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    q[4 + g4] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    q[8 + g4] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    q[12 + g4] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
  for (int k = 0; k < 4; ++k) {
    // This local g hides the mixing function g inside the loop; it points at the four vectors that
    // hold columns k, k+4, k+8 and k+12.
    const __m512i* g = q + 4 * k;
    // Selector 0x44 takes lanes 0 and 1 of both sources, 0xEE lanes 2 and 3.
    __m512i t0 = _mm512_shuffle_i32x4(g[0], g[1], 0x44);
    __m512i t1 = _mm512_shuffle_i32x4(g[0], g[1], 0xEE);
    __m512i t2 = _mm512_shuffle_i32x4(g[2], g[3], 0x44);
    __m512i t3 = _mm512_shuffle_i32x4(g[2], g[3], 0xEE);
    // Selector 0x88 takes lanes 0 and 2 of both sources, 0xDD lanes 1 and 3. For k = 1, t0 and t2
    // thus give lane 0 of g[0] to g[3], which is column 1, and then lane 1, which is column 5.
    v[0 + k] = _mm512_shuffle_i32x4(t0, t2, 0x88);
    v[4 + k] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
    v[8 + k] = _mm512_shuffle_i32x4(t1, t3, 0x88);
    v[12 + k] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
  }
}

void hash16(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  // Eight words would do for the chaining values; the other eight rows are there because
  // transpose16 works on sixteen.
  __m512i h[16];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(64) std::uint32_t lo[kDegree], hi[kDegree];
  for (std::size_t i = 0; i < kDegree; ++i) {
    // Added in 64 bits before the split into halves, so lanes on either side of a 32-bit boundary
    // get the right high word.
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (std::size_t i = 0; i < kDegree; ++i) {
      // Sixteen strided streams are more than the hardware prefetcher follows well.
      _mm_prefetch(reinterpret_cast<const char*>(inputs[i] + b * kBlockLen + kPrefetchAhead), _MM_HINT_T0);
      // A whole block fits one vector, so row i is the block of input i, and a single transpose
      // turns the rows into message words.
      m[i] = _mm512_loadu_si512(inputs[i] + b * kBlockLen);
    }
    transpose16(m);
    // The state has sixteen words: chaining value, four constants, the counter in two halves,
    // block length and flags. The length is that of a full block, so callers must not pass a
    // partial one.
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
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
    // Start flags belong to the first block alone; end flags are added at the top of the last
    // pass.
    block_flags = flags;
  }
  // These rows have not been written yet and transpose16 reads all sixteen.
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transpose16(h);
  // After the transpose the low 256 bits of h[i] are the eight words of input i and the upper half
  // is zero, so the cast keeps the entire result.
  for (std::size_t i = 0; i < kDegree; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kOutLen), _mm512_castsi512_si256(h[i]));
}

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
  while (num_inputs >= kDegree) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Parent nodes share one counter, so it moves on just for chunks.
    if (increment_counter) counter += kDegree;
    inputs += kDegree;
    num_inputs -= kDegree;
    out += kDegree * kOutLen;
  }
  // Passes on the 0 to 15 inputs left over: 27 inputs are split into 16 here, 8 in the AVX2 kernel
  // and 3 in the SSE4.1 one. The AVX-512 kernel therefore needs a processor with all three
  // instruction sets, as blake3_kernel_supported checks.
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                 flags_start, flags_end, out);
}

}  // namespace quil::crypto::blake3_detail
