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

}  // namespace
}  // namespace quil::discovery
