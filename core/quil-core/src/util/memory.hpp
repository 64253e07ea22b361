// Memory the allocator holds without using it.
//
// Contract
// - give_back_idle_memory(): hands the allocator's free memory back to the system (glibc's
//   malloc_trim). A large transfer frees megabytes of chunk buffers that the allocator would
//   otherwise keep for the life of the process. Blocking (it walks the heap): call it on the
//   blocking pool, once a transfer of at least kLargeTransferBytes has ended.
// - Thread-safe.
#pragma once

#include <cstdint>

namespace quil {

inline constexpr std::uint64_t kLargeTransferBytes = 8u << 20;

void give_back_idle_memory();

}  // namespace quil
