// BLAKE3 (unkeyed, 32-byte output): an incremental hasher for the content of direct transfers.
//
// Contract
// - Blake3 h; h.update(bytes) any number of times with pieces of any size (also empty);
//   h.finalize() gives the 32-byte digest of everything fed so far. finalize() does not change
//   the hasher: more updates may follow, and a later finalize() covers them too.
//   The result does not depend on how the input was split.
// - The SIMD kernel (AVX-512, AVX2, SSE4.1 or portable) is chosen once from the processor's
//   features at run time; a hasher can also be made for one kernel (tests compare them).
// - No failure. A hasher belongs to one thread at a time; distinct hashers are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quil::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

enum class Blake3Kernel { Portable, Sse41, Avx2, Avx512 };

// Whether this processor runs the kernel.
bool blake3_kernel_supported(Blake3Kernel kernel);
// The fastest kernel this processor runs.
Blake3Kernel blake3_best_kernel();
const char* blake3_kernel_name(Blake3Kernel kernel);

class Blake3 {
 public:
  Blake3();
  // A hasher that uses the given kernel; an unsupported one falls back to the best supported
  // kernel below it.
  explicit Blake3(Blake3Kernel kernel);
  Blake3(const Blake3& other);
  Blake3& operator=(const Blake3& other);
  Blake3(Blake3&&) noexcept = default;
  Blake3& operator=(Blake3&&) noexcept = default;

  void update(std::span<const std::uint8_t> input);
  void update(std::span<const std::byte> input);
  void update(std::string_view input);

  Blake3Digest finalize() const;

  // Forgets all input.
  void reset();

  Blake3Kernel kernel() const { return kernel_; }

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t buf[64];
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
    std::size_t len() const { return 64u * blocks_compressed + buf_len; }
  };

  // Input gathered before it is hashed: 64 chunks, one full group for the kernels.
  static constexpr std::size_t kPendingLen = 64 * 1024;

  void absorb(const std::uint8_t* in, std::size_t len);
  void chunk_reset(std::uint64_t counter);
  void chunk_update(const std::uint8_t* in, std::size_t len);
  void chunk_cv(std::uint8_t out[32]) const;
  void merge_stack(std::uint64_t chunks);
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
  std::size_t hash_group(const std::uint8_t* in, std::size_t chunks, std::uint8_t out[32]);

  Blake3Kernel kernel_;
  void (*hash_many_)(const std::uint8_t* const*, std::size_t, std::size_t, const std::uint32_t*,
                     std::uint64_t, bool, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t*);
  ChunkState chunk_;
  std::uint8_t stack_len_ = 0;
  std::uint8_t stack_[54 * 32];
  std::unique_ptr<std::uint8_t[]> pending_;
  std::size_t pending_len_ = 0;
};

// The digest of one whole input.
Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);

// Lower-case hexadecimal text of a digest.
std::string to_hex(const Blake3Digest& digest);

}  // namespace quil::crypto
