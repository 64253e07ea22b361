// Throughput figures for scripts/bench.d/crypto, printed as "name: value unit" lines.
//
//   crypto_bench [--mib N] [--runs R] [--write PATH]
//
// Fills N MiB (default 1024) with pseudo-random bytes, hashes them with BLAKE3 (best kernel,
// best of R runs), prints the digest as "blake3_hex: <digest> hex" so the caller can compare
// it with b3sum, optionally writes the same bytes to PATH, then times every other supported
// kernel over a quarter of the data, BLAKE3 fed in 1350-byte pieces and relay STREAM sealing
// in 64 KiB segments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double hash_mibps(quil::crypto::Blake3Kernel k, const std::uint8_t* data, std::size_t len, int runs,
                  quil::crypto::Blake3Digest* digest) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    quil::crypto::Blake3 h(k);
    h.update(std::span<const std::uint8_t>(data, len));
    auto d = h.finalize();
    best = std::min(best, seconds_since(t0));
    if (digest) *digest = d;
  }
  return static_cast<double>(len) / (1024.0 * 1024.0) / best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int runs = 3;
  const char* write_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--write") write_path = argv[i + 1];
  }
  std::vector<std::uint8_t> data(mib << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, std::min<std::size_t>(8, data.size() - i));
  }

  const auto best_kernel = quil::crypto::blake3_best_kernel();
  quil::crypto::Blake3Digest digest{};
  double mibps = hash_mibps(best_kernel, data.data(), data.size(), runs, &digest);
  std::printf("blake3_MiBps: %.0f MiB/s\n", mibps);
  std::printf("blake3_hex: %s hex\n", quil::crypto::to_hex(digest).c_str());
  std::fflush(stdout);

  if (write_path) {
    FILE* f = std::fopen(write_path, "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", write_path);
      return 1;
    }
  }

  const std::size_t quarter = data.size() / 4;
  for (auto k : {quil::crypto::Blake3Kernel::Portable, quil::crypto::Blake3Kernel::Sse41,
                 quil::crypto::Blake3Kernel::Avx2, quil::crypto::Blake3Kernel::Avx512}) {
    if (!quil::crypto::blake3_kernel_supported(k)) continue;
    std::string name = quil::crypto::blake3_kernel_name(k);
    if (name == "sse4.1") name = "sse41";
    std::printf("blake3_%s_MiBps: %.0f MiB/s\n", name.c_str(), hash_mibps(k, data.data(), quarter, runs, nullptr));
  }

  // Pieces of the size a network read gives, as the direct transfer feeds the hasher.
  {
    double best_small = 1e30;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      quil::crypto::Blake3 h;
      for (std::size_t pos = 0; pos < quarter; pos += 1350)
        h.update(std::span<const std::uint8_t>(data.data() + pos, std::min<std::size_t>(1350, quarter - pos)));
      volatile auto d = h.finalize()[0];
      (void)d;
      best_small = std::min(best_small, seconds_since(t0));
    }
    std::printf("blake3_1350B_updates_MiBps: %.0f MiB/s\n", static_cast<double>(quarter) / (1024.0 * 1024.0) / best_small);
  }

  // Relay sealing as the upload body does it: one fresh ciphertext buffer per 64 KiB segment.
  quil::crypto::Secret32 key = quil::crypto::Secret32::random();
  double best = 1e30;
  std::size_t sealed_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    quil::crypto::RelayEncryptor enc(key);
    std::size_t pos = 0, total = 0;
    while (quarter - pos > quil::crypto::kStreamSegmentLen) {
      auto s = enc.seal_next(std::span<const std::uint8_t>(data.data() + pos, quil::crypto::kStreamSegmentLen));
      if (!s.ok()) return 1;
      total += s->size();
      pos += quil::crypto::kStreamSegmentLen;
    }
    auto s = enc.seal_last(std::span<const std::uint8_t>(data.data() + pos, quarter - pos));
    if (!s.ok()) return 1;
    total += s->size();
    best = std::min(best, seconds_since(t0));
    sealed_bytes = total;
  }
  (void)sealed_bytes;
  std::printf("stream_seal_MiBps: %.0f MiB/s\n", static_cast<double>(quarter) / (1024.0 * 1024.0) / best);
  return 0;
}
