/*
 * Checks how a list of selected paths becomes a flat, ordered list of file entries. Folders are
 * walked, and their files get names that start with the folder's own name; files selected directly
 * carry only their last component. Dot names and links, which a walk skips in silence, are
 * accepted when they are selected themselves. One failure ends the whole call without a list.
 * SelectionTree builds its tree anew for each test, so a test may add files or change permissions.
 */
#include "discovery/selection.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quil::discovery {
namespace {

namespace fs = std::filesystem;
using quil::test::TempDir;

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Returns void because ASSERT_EQ does a plain return on failure; that leaves only this helper, and
// the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = sec;
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string read_all(const FileEntry& e) {
  auto f = e.source->open();
  EXPECT_TRUE(f.ok());
  if (!f) return {};
  std::string out;
  std::array<std::byte, 3> buf;  // small on purpose: several reads
  for (;;) {
    auto n = f->read(buf);
    EXPECT_TRUE(n.ok());
    if (!n || *n == 0) break;
    // "aaaa" arrives as three bytes, then one, then a count of 0 that marks the end, so only the
    // first n bytes of the buffer are valid.
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// The tree used by most cases:
//   Photos/a.jpg, Photos/sub/b.jpg, Photos/.hidden, Photos/.git/config, Photos/B.png,
//   Photos/empty/, Photos/link-to-file -> a.jpg, Photos/link-to-dir -> sub
class SelectionTree : public ::testing::Test {
 protected:
  void SetUp() override {
    photos = dir / "Photos";
    dir.write("Photos/a.jpg", "aaaa");
    dir.write("Photos/sub/b.jpg", "bb");
    dir.write("Photos/.hidden", "h");
    dir.write("Photos/.git/config", "c");
    dir.write("Photos/B.png", "B");
    dir.write("Photos/a.jpg2", "x");
    fs::create_directories(photos / "empty");
    fs::create_symlink("a.jpg", photos / "link-to-file");
    fs::create_symlink("sub", photos / "link-to-dir");
  }
  TempDir dir;
  fs::path photos;
};

TEST_F(SelectionTree, WalksSortedBytewiseSkippingDotNamesAndLinks) {
  auto r = collect_files({photos.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Photos/B.png", "Photos/a.jpg", "Photos/a.jpg2",
                                                 "Photos/sub/b.jpg"}));
  EXPECT_EQ((*r)[1].size, 4u);
  EXPECT_EQ((*r)[3].size, 2u);
  EXPECT_FALSE((*r)[0].kind.has_value());
  EXPECT_EQ(read_all((*r)[3]), "bb");
  EXPECT_EQ((*r)[3].source->path(), photos / "sub" / "b.jpg");
}

TEST(CollectFiles, FileSortsBeforeSubfolder) {
  TempDir d;
  d.write("Photos/a.jpg", "1");
  d.write("Photos/sub/b.jpg", "2");
  auto r = collect_files({(d / "Photos").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Photos/a.jpg", "Photos/sub/b.jpg"}));
}

TEST_F(SelectionTree, SelectionOrderIsKeptAndSelectedDotFileIsKept) {
  auto r = collect_files({(photos / "sub" / "b.jpg").string(), (photos / ".hidden").string(),
                          (photos / "a.jpg").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"b.jpg", ".hidden", "a.jpg"}));
}

TEST_F(SelectionTree, SelectedLinkToAFolderIsWalkedUnderTheLinkName) {
  auto r = collect_files({(photos / "link-to-dir").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"link-to-dir/b.jpg"}));
}

TEST_F(SelectionTree, SelectedLinkToAFileIsThatFile) {
  auto r = collect_files({(photos / "link-to-file").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"link-to-file"}));
  // This is the size of a.jpg. The link itself would report 5, the length of its target text
  // "a.jpg".
  EXPECT_EQ((*r)[0].size, 4u);
}

TEST_F(SelectionTree, TrailingSeparatorStillNamesTheFolder) {
  // std::filesystem gives an empty filename() for a path that ends in a separator, so the folder's
  // name has to be found another way.
  auto r = collect_files({(photos / "sub").string() + "/"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"sub/b.jpg"}));
}

TEST_F(SelectionTree, EmptyFolderGivesNothingAndNoError) {
  auto r = collect_files({(photos / "empty").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST_F(SelectionTree, MissingPathGivesIoAndNoPartialList) {
  // The first path is fine on its own, but its entry is not returned: the result is either the
  // complete list or an error.
  auto r = collect_files({(photos / "a.jpg").string(), (dir / "does-not-exist").string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST_F(SelectionTree, DanglingLinkSelectedGivesIo) {
  fs::create_symlink(dir / "gone", dir / "dangling");
  auto r = collect_files({(dir / "dangling").string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST_F(SelectionTree, FolderIsNotAFile) {
  auto r = file_entry_from_path(photos);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(r.error().text(), photos.string() + " is not a file");
}

TEST_F(SelectionTree, UnreadableFolderInsideTheWalkEndsItWithIo) {
  fs::create_directories(photos / "locked");
  fs::permissions(photos / "locked", fs::perms::none);
  // Root reads every folder: walk as an unprivileged user in a child process then.
  int code = -1;
  if (::geteuid() != 0) {
    auto r = collect_files({photos.string()});
    // 0 is the expected outcome, here and as the exit status of the child below; the other values
    // tell the failures apart.
    code = r.ok() ? 1 : (r.error().kind() == ErrorKind::Io ? 0 : 2);
  } else {
    // The unprivileged user needs read and execute permission on each folder on the way down, or
    // the walk would fail before it reaches the locked one.
    for (const fs::path& p : {dir.path(), photos, photos / "sub"}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    // Dropping root cannot be undone within a process, so a child does it and the test itself
    // stays root. The child leaves through _exit, so it does not run the parent's cleanup and
    // delete the tree under it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to change first: after setuid the process may no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // The rest of the tree is readable to this user: only the locked folder fails.
      if (!collect_files({(photos / "sub").string()}).ok()) ::_exit(4);
      auto r = collect_files({photos.string()});
      ::_exit(r.ok() ? 1 : (r.error().kind() == ErrorKind::Io ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Restored before the check, so that the tree can be deleted whatever the outcome.
  fs::permissions(photos / "locked", fs::perms::owner_all);
  EXPECT_EQ(code, 0) << "1: walk succeeded, 2: wrong error kind, 3: could not drop privileges, 4: tree unreadable";
}

TEST_F(SelectionTree, SpecialFileInsideTheWalkEndsItWithProtocol) {
  // Opening a pipe for reading waits for a writer, so the walk has to recognize it by its type.
  // Unlike a link, it is not skipped.
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);
  auto r = collect_files({photos.string()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
}

TEST(FileEntryFromPath, ModificationTime) {
  TempDir dir;
  const fs::path f = dir.write("f.txt", "x");
  struct Case {
    std::int64_t sec;
    long nsec;
    std::optional<std::int64_t> ms;
  };
  // Milliseconds are cut, not rounded: 1 s and 1,500,000 ns give 1000 + 1 = 1001. Times before
  // 1970 give no value, even by one second.
  const std::vector<Case> cases = {
      {0, 0, 0},                        // exactly 1970-01-01 is kept
      {0, 999'999, 0},                  // below one millisecond
      {1, 1'500'000, 1001},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 0, std::nullopt},            // before 1970
      {-86400 * 365, 500'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    set_mtime(f, c.sec, c.nsec);
    auto e = file_entry_from_path(f);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->modified_at, c.ms) << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(FileEntryFromPath, NameSizeAndSource) {
  TempDir dir;
  const fs::path f = dir.write("données.bin", std::string(1000, 'z'));
  auto e = file_entry_from_path(f);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "données.bin");
  EXPECT_EQ(e->size, 1000u);
  EXPECT_EQ(read_all(*e), std::string(1000, 'z'));
  // The source opens afresh each time.
  EXPECT_EQ(read_all(*e), std::string(1000, 'z'));
  // The entry keeps no open file: its source goes back to the path on open, so a file removed
  // after selection shows up only there.
  fs::remove(f);
  auto again = e->source->open();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
}

TEST(FileEntryFromPath, NonUtf8NameBecomesFile) {
  TempDir dir;
  const fs::path f = dir / "bad\xff.bin";
  { std::FILE* fp = std::fopen(f.c_str(), "w"); ASSERT_NE(fp, nullptr); std::fclose(fp); }
  // A selected file whose name is not valid UTF-8 loses the whole name, while names found inside a
  // walked folder get U+FFFD only for the bad part, as the next test shows.
  auto e = file_entry_from_path(f);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "file");
}

TEST(WalkFolder, NonUtf8NamesInsideAFolderGetTheReplacementCharacter) {
  TempDir dir;
  fs::create_directories(dir / "bad\xfe");
  { std::FILE* fp = std::fopen((dir / "bad\xfe" / "in\xff.txt").c_str(), "w"); ASSERT_NE(fp, nullptr); std::fclose(fp); }
  auto r = collect_files({(dir / "bad\xfe").string()});
  ASSERT_TRUE(r.ok());
  // The selected folder's own name is not valid text: the prefix is "dossier".
  EXPECT_EQ(names(*r), (std::vector<std::string>{"dossier/in\uFFFD.txt"}));
}

TEST(WalkFolder, AppendsToTheGivenListWithThePrefix) {
  TempDir dir;
  dir.write("x/one", "1");
  std::vector<FileEntry> out;
  out.push_back(FileEntry{});
  ASSERT_TRUE(walk_folder(dir / "x", "pre/fix", out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].name, "pre/fix/one");
  auto missing = walk_folder(dir / "nope", "p", out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// The answer comes from the text of the path. A trailing "/" or "/." is ignored, but ".." has no
// name of its own and is not resolved, so "/a/.." gives nothing.
TEST(LastComponentText, Table) {
  EXPECT_EQ(detail::last_component_text("/"), std::nullopt);  // a root: the walk says "dossier"
  EXPECT_EQ(detail::last_component_text("//"), std::nullopt);
  EXPECT_EQ(detail::last_component_text("/a/b"), "b");
  EXPECT_EQ(detail::last_component_text("/a/b/"), "b");
  EXPECT_EQ(detail::last_component_text("/a/b/."), "b");
  EXPECT_EQ(detail::last_component_text("/a/.."), std::nullopt);
  EXPECT_EQ(detail::last_component_text("."), std::nullopt);
  EXPECT_EQ(detail::last_component_text("rel"), "rel");
  EXPECT_EQ(detail::last_component_text("/x/\xff"), std::nullopt);
}

}  // namespace
}  // namespace quil::discovery
