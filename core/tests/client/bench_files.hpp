// The files of the transfer benchmarks: a source of pseudo-random bytes (incompressible, the
// same for every run) and the digest that proves a placed file equals it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "crypto/blake3.hpp"

namespace quil::bench {

inline crypto::Blake3Digest digest_of(const std::filesystem::path& p) {
  crypto::Blake3 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(4 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

inline void write_random_file(const std::filesystem::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> buf((4 << 20) / 8);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (std::uint64_t left = bytes; left > 0;) {
    for (auto& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace quil::bench
