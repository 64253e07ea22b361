#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using quil::FileAccess;
using quil::test::TempDir;
using quil::test::read_file;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

TEST(AtomicTempPath, ReplacesTheExtension) {
  struct Case {
    const char* path;
    const char* tmp;
  } cases[] = {
      {"/d/settings.json", "/d/settings.tmp"},
      {"/d/session.json", "/d/session.tmp"},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp"},
      {"/d/noext", "/d/noext.tmp"},
      {"rel/identity.json", "rel/identity.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(quil::atomic_temp_path(c.path), fs::path(c.tmp)) << c.path;
}

TEST(WriteAtomically, CreatesMissingParentsAndWritesAllBytes) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/settings.json";
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(quil::write_atomically(target, big).ok());
  EXPECT_EQ(read_file(target), big);
  EXPECT_FALSE(fs::exists(dir / "a/b/c/settings.tmp"));
}

TEST(WriteAtomically, ReplacesExistingContent) {
  TempDir dir;
  const fs::path target = dir.write("x.json", "old content that is longer");
  ASSERT_TRUE(quil::write_atomically(target, std::string_view("new")).ok());
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(quil::write_atomically(target, std::string_view("")).ok());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(WriteAtomically, OwnerOnlyGivesMode0600EvenOverAWiderLeftover) {
  TempDir dir;
  const fs::path target = dir / "session.json";
  const fs::path leftover = dir.write("session.tmp", "stale");
  fs::permissions(leftover, fs::perms(0644));
  ASSERT_TRUE(quil::write_atomically(target, std::string_view("secret"), FileAccess::OwnerOnly).ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "secret");
}

TEST(WriteAtomically, DefaultAccessFollowsTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  auto st = quil::write_atomically(dir / "settings.json", std::string_view("{}"));
  ::umask(old);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(mode_of(dir / "settings.json"), 0644u);
}

TEST(WriteAtomically, ParentThatIsAFileFailsWithIo) {
  TempDir dir;
  dir.write("blocker", "x");
  auto st = quil::write_atomically(dir / "blocker/inner.json", std::string_view("{}"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), quil::ErrorKind::Io);
}

TEST(WriteAtomically, FailedRenameKeepsTargetAndLeavesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder in place of the target makes the final rename fail.
  const fs::path target = dir / "identity.json";
  fs::create_directories(target / "inside");
  auto st = quil::write_atomically(target, std::string_view("data"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), quil::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(read_file(dir / "identity.tmp"), "data");
}

// A link planted under the temporary name is replaced, never written through: its target
// (here a file of the user's elsewhere) keeps its content and rights.
TEST(WriteAtomically, LinkAtTheTemporaryNameIsNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.write("elsewhere/victim", "precious");
  fs::permissions(victim, fs::perms(0644));
  const fs::path target = dir / "data/session.json";
  fs::create_directories(target.parent_path());
  fs::create_symlink(victim, dir / "data/session.tmp");
  // A link to a name that does not exist yet would have it created.
  const fs::path absent = dir / "elsewhere/created";
  fs::create_symlink(absent, dir / "data/other.tmp");
  ASSERT_TRUE(quil::write_atomically(target, std::string_view("secret"), FileAccess::OwnerOnly).ok());
  ASSERT_TRUE(quil::write_atomically(dir / "data/other.json", std::string_view("{}")).ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(dir / "data/other.json"), "{}");
}

TEST(WriteAtomically, MissingFoldersAreMadeForTheOwnerOnly) {
  TempDir dir;
  fs::create_directories(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  const mode_t old = ::umask(022);
  auto st = quil::write_atomically(dir / "kept/quillbarrow/inner/settings.json", std::string_view("{}"));
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(mode_of(dir / "kept/quillbarrow"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept/quillbarrow/inner"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);  // folders that exist are left alone
}

}  // namespace
