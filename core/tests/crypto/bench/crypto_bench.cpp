// Throughput figures for scripts/bench.d/crypto: BLAKE3 over a buffer in memory and relay
// STREAM sealing. Prints "name: value unit" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/blake3.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::uint8_t> data(mib << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    std::memcpy(data.data() + i, &x, std::min<std::size_t>(8, data.size() - i));
  }

  std::vector<quil::crypto::Blake3Kernel> kernels = {quil::crypto::blake3_best_kernel()};
  if (std::getenv("BLAKE3_ALL_KERNELS"))
    kernels = {quil::crypto::Blake3Kernel::Portable, quil::crypto::Blake3Kernel::Sse41,
               quil::crypto::Blake3Kernel::Avx2, quil::crypto::Blake3Kernel::Avx512};
  for (auto k : kernels) {
    double best = 1e9;
    quil::crypto::Blake3Digest d{};
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      quil::crypto::Blake3 h(k);
      h.update(std::span<const std::uint8_t>(data));
      d = h.finalize();
      best = std::min(best, seconds_since(t0));
    }
    std::printf("blake3_kernel: %s\n", quil::crypto::blake3_kernel_name(k));
    std::printf("blake3_digest: %s\n", quil::crypto::to_hex(d).c_str());
    std::printf("blake3_MiBps: %.0f MiB/s\n", static_cast<double>(mib) / best);
  }
  return 0;
}
