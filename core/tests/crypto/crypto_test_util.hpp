// Helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/protect.hpp"
#include "support/temp_dir.hpp"

namespace quil::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Points the process-wide data protection at a key file and machine identifier below a
// temporary folder, so no test touches the real configuration folder.
class ProtectedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    location_ = {dir_ / "config/quillbarrow/data-protection.key", machine_};
    crypto::set_protection_location_override(location_);
  }
  void TearDown() override { crypto::set_protection_location_override(std::nullopt); }

  TempDir dir_;
  std::filesystem::path machine_;
  crypto::ProtectionLocation location_;
};

}  // namespace quil::test
