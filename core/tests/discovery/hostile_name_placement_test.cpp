// A hostile received name is made harmless, not refused: in a writable download directory each
// one gives a file that holds the payload, below that directory, with no leftover elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/naming.hpp"
#include "support/temp_dir.hpp"

namespace quil::discovery {
namespace {

namespace fs = std::filesystem;

bool strictly_below(const fs::path& p, const fs::path& dir) {
  const fs::path rp = fs::weakly_canonical(p);
  const fs::path rd = fs::weakly_canonical(dir);
  auto [a, b] = std::mismatch(rd.begin(), rd.end(), rp.begin(), rp.end());
  return a == rd.end() && b != rp.end();
}

std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(HostileNamePlacement, EveryHostileNameIsPlacedInsideTheDownloadDirectory) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "../";
  const std::vector<std::string> hostile = {
      "..", "../../../../etc/passwd", "..\\..\\Windows\\win.ini", "/etc/shadow", "C:\\boot.ini",
      "//server/share/x", "a/../../b", " .. / .. /x", std::string("nul\0byte/../x", 14), "\x01\x02/\x1f",
      "CON", "con/prn/aux", "COM1.txt/LPT9", "foo\r\n/bar", "\xc0\xae\xc0\xae/x", std::string(300, '.'),
      std::string(1000, 'a'), deep + "x",
  };
  for (const auto& name : hostile) {
    SCOPED_TRACE(testing::PrintToString(name));
    quil::test::TempDir dir;
    const fs::path base = dir / "dl";
    fs::create_directories(base);
    const fs::path src = dir.write("partial", "payload");
    auto placed = place_received_file(src, base, name);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_TRUE(strictly_below(*placed, base)) << *placed;
    EXPECT_TRUE(fs::is_regular_file(*placed));
    EXPECT_EQ(quil::test::read_file(*placed), "payload");
    EXPECT_FALSE(fs::exists(src));
    // Only the download directory and what it holds: nothing was made beside it.
    std::size_t outside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path() != base) ++outside;
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_GE(entries_below(base), 1u);
  }
}

// A received name that starts with the partial folder would land among the files of
// transfers under way (pre-seeding another transfer's partial file): its first component is
// renamed, also in another case and as a file of its own, and nothing enters the partial
// folder, whose files stay as they were.
TEST(HostileNamePlacement, NoReceivedNameReachesIntoThePartialFolder) {
  const struct {
    std::string name;
    std::string placed;  // relative to the download directory
  } cases[] = {
      {".quil-partial/0f7e1d2c-3b4a-4c5d-8e9f-a0b1c2d3e4f5.direct", "_.quil-partial/0f7e1d2c-3b4a-4c5d-8e9f-a0b1c2d3e4f5.direct"},
      {"..\\.quil-partial\\x.direct", "_.quil-partial/x.direct"},
      {" .quil-partial /a/b.txt", "_.quil-partial/a/b.txt"},
      {".QUIL-Partial/x", "_.QUIL-Partial/x"},
      {".quil-partial", "_.quil-partial"},
      {"./.quil-partial.", "_.quil-partial"},
      {"keep/.quil-partial/x", "keep/.quil-partial/x"},  // deeper down it names nothing of ours
      {".quil-partial-not/x", ".quil-partial-not/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quil::test::TempDir dir;
    const fs::path base = dir / "dl";
    const fs::path partial = base / std::string(kPartialFolderName);
    fs::create_directories(partial);
    const fs::path other = dir.write("dl/.quil-partial/0f7e1d2c-3b4a-4c5d-8e9f-a0b1c2d3e4f5.direct", "other transfer");
    const fs::path src = dir.write("incoming", "payload");
    auto placed = place_received_file(src, base, c.name);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(placed->lexically_relative(base).generic_string(), c.placed);
    EXPECT_EQ(quil::test::read_file(*placed), "payload");
    EXPECT_EQ(quil::test::read_file(other), "other transfer");
    std::size_t in_partial = 0;
    for (const auto& e : fs::directory_iterator(partial)) (void)e, ++in_partial;
    EXPECT_EQ(in_partial, 1u);
  }
}

}  // namespace
}  // namespace quil::discovery
