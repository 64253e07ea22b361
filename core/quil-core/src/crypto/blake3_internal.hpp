// Internals of the BLAKE3 hasher shared by its portable and SIMD translation units.
//
// Only constants, declarations and functions with internal linkage live here: the SIMD files
// are compiled with wider instruction sets, and an inline function with external linkage
// emitted there could be picked by the linker for code that runs on any machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quil::crypto::blake3_detail {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kOutLen = 32;

constexpr std::uint8_t kChunkStart = 1 << 0;
constexpr std::uint8_t kChunkEnd = 1 << 1;
constexpr std::uint8_t kParent = 1 << 2;
constexpr std::uint8_t kRoot = 1 << 3;

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order of each of the seven rounds: round r applies the BLAKE3 message
// permutation r times to the identity.
constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Hashes `num_inputs` inputs of `blocks` whole 64-byte blocks each, starting from the chaining
// value `key`, and writes one 32-byte chaining value per input to `out` (little-endian words).
// Input i uses the block counter `counter + i` when `increment_counter`, else `counter`.
// Every block gets `flags`; the first also `flags_start`, the last also `flags_end`.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out);

// One compression: the 16 output words of the state after the seven rounds and the final
// feed-forward (words 0..7 are the new chaining value).
void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                       std::uint32_t out[16]);

static inline std::uint32_t load32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

static inline void store32_le(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

}  // namespace quil::crypto::blake3_detail
