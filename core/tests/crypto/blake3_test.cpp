/*
 * Checks the BLAKE3 hasher against three kinds of reference: published digests, the b3sum command
 * line tool, and the hasher itself fed in another way. Inputs come from a fixed byte pattern or a
 * seeded generator, go through a hasher as one update or as many, and are compared as hexadecimal
 * text. Most tests loop over the kernels this machine supports, so a failure message names the
 * kernel and length. The b3sum tests write their inputs to a temporary folder first and match
 * digests to inputs by position. The last tests cover hasher state: copying, moving, finalizing
 * midway and resetting.
 */
#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using quil::crypto::Blake3;
using quil::crypto::Blake3Kernel;
using quil::crypto::to_hex;

// The period 251 is prime and so shares no factor with 64 or 1024, which makes neighbouring blocks
// and chunks differ. Chunk 1, for example, starts with 1024 % 251 = 20 while chunk 0 starts with
// 0, so a kernel that mixes up chunks changes the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Kernels that are not supported here are left out without a message, so a passing run proves only
// the kernels of the machine it ran on.
std::vector<Blake3Kernel> supported_kernels() {
  std::vector<Blake3Kernel> ks;
  for (auto k : {Blake3Kernel::Portable, Blake3Kernel::Sse41, Blake3Kernel::Avx2, Blake3Kernel::Avx512})
    if (quil::crypto::blake3_kernel_supported(k)) ks.push_back(k);
  return ks;
}

std::string hash_with(Blake3Kernel k, const std::vector<std::uint8_t>& data) {
  Blake3 h(k);
  h.update(std::span<const std::uint8_t>(data));
  return to_hex(h.finalize());
}

// Feeds the data in pieces of random length (0 to max_piece bytes).
std::string hash_split(Blake3Kernel k, const std::vector<std::uint8_t>& data, std::mt19937_64& rng,
                       std::size_t max_piece) {
  Blake3 h(k);
  std::size_t pos = 0;
  while (pos < data.size()) {
    // max_piece must be above 0, otherwise every draw is 0 and pos never advances. A draw of 0 is
    // wanted now and then: it makes an empty update in the middle of the input, which must not
    // change the digest.
    std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_piece)(rng);
    // Clips the last piece to what is left: at pos 290 of 300, a draw of 80 becomes 10.
    n = std::min(n, data.size() - pos);
    h.update(std::span<const std::uint8_t>(data.data() + pos, n));
    pos += n;
  }
  return to_hex(h.finalize());
}

// The published test vectors (input byte i is i mod 251), unkeyed hash, first 32 bytes.
const std::map<std::size_t, const char*> kVectors = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// Each vector is hashed twice per kernel. The whole input gives a kernel the chance to take many
// chunks at once, while single bytes make the hasher collect blocks and chunks across calls.
TEST(Blake3, PublishedVectorsWithEveryKernelWholeAndByteByByte) {
  for (auto k : supported_kernels()) {
    for (const auto& [len, hex] : kVectors) {
      auto data = pattern(len);
      EXPECT_EQ(hash_with(k, data), hex) << quil::crypto::blake3_kernel_name(k) << " len " << len;
      Blake3 h(k);
      // The span covers the loop's own copy of the byte, which is gone after the iteration, so
      // update has to take the byte in before it returns.
      for (std::uint8_t b : data) h.update(std::span<const std::uint8_t>(&b, 1));
      EXPECT_EQ(to_hex(h.finalize()), hex) << "bytewise " << quil::crypto::blake3_kernel_name(k) << " len " << len;
    }
  }
}

// Runs b3sum over the files and gives one hexadecimal digest per file.
std::vector<std::string> b3sum(const std::vector<std::filesystem::path>& files) {
  std::string cmd = "b3sum --no-names --num-threads 1";
  // The quotes keep a path with spaces together as one shell argument. The order of the arguments
  // matters, because callers match digests to files by index.
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::vector<std::string> out;
  // popen starts a shell, so a missing b3sum does not give a null pointer here. It shows up as no
  // output lines, which is why callers compare the number of digests with the number of files.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // A digest is 64 characters plus the line end, so one fgets call reads a whole line.
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}

// Gives each base length with its two neighbours, 56 lengths in all since 0 has no lower one. They
// are all different, so the file names built from them do not collide.
std::vector<std::size_t> edge_lengths() {
  std::vector<std::size_t> lens;
  for (std::size_t base : {std::size_t{0}, std::size_t{64}, std::size_t{128}, std::size_t{960},
                           std::size_t{1024}, std::size_t{2048}, std::size_t{3072},
                           std::size_t{4 * 1024}, std::size_t{8 * 1024}, std::size_t{16 * 1024},
                           std::size_t{31 * 1024}, std::size_t{32 * 1024}, std::size_t{63 * 1024},
                           std::size_t{64 * 1024}, std::size_t{65 * 1024}, std::size_t{96 * 1024},
                           std::size_t{128 * 1024}, std::size_t{129 * 1024},
                           std::size_t{1024 * 1024}}) {
    // The sum is done in signed arithmetic so that 0 - 1 is -1 and gets dropped. In std::size_t it
    // would wrap to a huge length.
    for (long d : {-1L, 0L, 1L}) {
      long n = static_cast<long>(base) + d;
      if (n >= 0) lens.push_back(static_cast<std::size_t>(n));
    }
  }
  return lens;
}

TEST(Blake3, MatchesB3sumAroundBlockAndChunkEdgesWithEveryKernel) {
  quil::test::TempDir dir;
  auto lens = edge_lengths();
  std::vector<std::filesystem::path> files;
  for (std::size_t n : lens) {
    auto d = pattern(n);
    files.push_back(dir.write("p" + std::to_string(n), std::string(d.begin(), d.end())));
  }
  auto expected = b3sum(files);
  // Must stop the test here, since the loops below index expected by the positions in lens.
  ASSERT_EQ(expected.size(), lens.size()) << "b3sum did not run (scripts/install-deps.sh installs it)";
  for (auto k : supported_kernels())
    for (std::size_t i = 0; i < lens.size(); ++i)
      EXPECT_EQ(hash_with(k, pattern(lens[i])), expected[i])
          << quil::crypto::blake3_kernel_name(k) << " len " << lens[i];
}

TEST(Blake3, MatchesB3sumOnRandomFilesFedInRandomSplits) {
  quil::test::TempDir dir;
  // The fixed seed makes the file contents repeatable. The same generator goes on to draw the
  // split sizes, so each kernel and each piece limit gets different splits.
  std::mt19937_64 rng(0x5eed1234);
  const std::size_t sizes[] = {0, 1, 777, 1024 * 17 + 5, 300000, 1 << 20, 3 * (1 << 20) + 12345};
  std::vector<std::vector<std::uint8_t>> datas;
  std::vector<std::filesystem::path> files;
  for (std::size_t n : sizes) {
    std::vector<std::uint8_t> d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    files.push_back(dir.write("r" + std::to_string(n), std::string(d.begin(), d.end())));
    datas.push_back(std::move(d));
  }
  auto expected = b3sum(files);
  ASSERT_EQ(expected.size(), datas.size()) << "b3sum did not run";
  for (auto k : supported_kernels()) {
    for (std::size_t i = 0; i < datas.size(); ++i) {
      const char* name = quil::crypto::blake3_kernel_name(k);
      EXPECT_EQ(hash_with(k, datas[i]), expected[i]) << name << " whole " << sizes[i];
      // The three limits reach different paths: up to 100 bytes stays below two 64-byte blocks, up
      // to 5000 can span several chunks, and up to 200000 can swallow the smaller inputs in one
      // update.
      EXPECT_EQ(hash_split(k, datas[i], rng, 100), expected[i]) << name << " small splits " << sizes[i];
      EXPECT_EQ(hash_split(k, datas[i], rng, 5000), expected[i]) << name << " splits " << sizes[i];
      EXPECT_EQ(hash_split(k, datas[i], rng, 200000), expected[i]) << name << " big splits " << sizes[i];
    }
  }
}

// Pieces that are whole chunks let every chunk after the first be hashed before it is known
// whether more input follows; the digest must not change.
TEST(Blake3, WholeChunkPiecesGiveThePublishedDigests) {
  // Each length is a multiple of 1024 and must also be a key of kVectors, because at() throws for
  // a missing one.
  for (std::size_t len : {std::size_t{2048}, std::size_t{3072}, std::size_t{8192}, std::size_t{16384},
                          std::size_t{31744}, std::size_t{102400}}) {
    auto data = pattern(len);
    for (std::size_t piece : {std::size_t{1024}, std::size_t{2048}, std::size_t{65536}, std::size_t{66560},
                              std::size_t{70 * 1024}}) {
      for (auto k : supported_kernels()) {
        Blake3 h(k);
        for (std::size_t pos = 0; pos < len; pos += piece)
          h.update(std::span<const std::uint8_t>(data.data() + pos, std::min(piece, len - pos)));
        EXPECT_EQ(to_hex(h.finalize()), kVectors.at(len))
            << quil::crypto::blake3_kernel_name(k) << " len " << len << " piece " << piece;
      }
    }
  }
  // Large exact multiples fed in pieces at and beyond the hasher's gathering size.
  auto big = pattern(5 * 65536 + 3 * 1024);
  // kVectors has no digest for this length, so the portable kernel fed in one call serves as the
  // reference for the hashers below, which are built without naming a kernel.
  const std::string expected = hash_with(Blake3Kernel::Portable, big);
  for (std::size_t piece : {std::size_t{65536}, std::size_t{65536 + 1024}, std::size_t{3 * 65536}, std::size_t{1024}}) {
    Blake3 h;
    for (std::size_t pos = 0; pos < big.size(); pos += piece)
      h.update(std::span<const std::uint8_t>(big.data() + pos, std::min(piece, big.size() - pos)));
    EXPECT_EQ(to_hex(h.finalize()), expected) << "piece " << piece;
  }
}

TEST(Blake3, CopiesAndMovesCarryTheState) {
  auto data = pattern(200000);
  Blake3 h;
  // Stops inside a chunk on purpose: 100000 bytes are 97 chunks and 672 bytes more, so the copy
  // and the move must carry a partly filled chunk as well as the finished ones.
  h.update(std::span<const std::uint8_t>(data.data(), 100000));
  Blake3 copy = h;
  // The copy has to be taken before this line, as h no longer holds the state afterwards.
  Blake3 moved = std::move(h);
  copy.update(std::span<const std::uint8_t>(data.data() + 100000, 100000));
  moved.update(std::span<const std::uint8_t>(data.data() + 100000, 100000));
  const std::string whole = to_hex(quil::crypto::blake3(std::span<const std::uint8_t>(data)));
  EXPECT_EQ(to_hex(copy.finalize()), whole);
  EXPECT_EQ(to_hex(moved.finalize()), whole);
  // Assigning to the moved-from h must give it a full state again, including the second half that
  // only copy and moved received.
  h = copy;
  EXPECT_EQ(to_hex(h.finalize()), whole);
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  auto data = pattern(5000);
  Blake3 h;
  // 2000 bytes end 976 bytes into the second chunk. The finalize below must therefore close that
  // chunk only for its own result, or the next 3000 bytes would continue from a wrong state.
  h.update(std::span<const std::uint8_t>(data.data(), 2000));
  EXPECT_EQ(to_hex(h.finalize()), to_hex(quil::crypto::blake3(std::span<const std::uint8_t>(data.data(), 2000))));
  h.update(std::span<const std::uint8_t>(data.data() + 2000, 3000));
  EXPECT_EQ(to_hex(h.finalize()), to_hex(quil::crypto::blake3(std::span<const std::uint8_t>(data))));
  h.reset();
  EXPECT_EQ(to_hex(h.finalize()), kVectors.at(0));
}

TEST(Blake3, StringAndByteInputsAgree) {
  const std::string text = "abc";
  std::vector<std::byte> bytes;
  for (char c : text) bytes.push_back(static_cast<std::byte>(c));
  Blake3 a, b;
  a.update(std::string_view(text));
  b.update(std::span<const std::byte>(bytes));
  EXPECT_EQ(a.finalize(), b.finalize());
  EXPECT_EQ(to_hex(quil::crypto::blake3(std::string_view(text))), to_hex(a.finalize()));
  // Guards against an empty success: the comparisons above would also hold if every overload
  // ignored its input.
  EXPECT_NE(to_hex(a.finalize()), kVectors.at(0));
}

}  // namespace
