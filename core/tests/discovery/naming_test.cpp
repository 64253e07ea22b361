/*
 * Checks the way from a file name chosen by a sender to a file on disk. Some tests cover helpers
 * that only work on text; others look for a free path, rebuild the sender's folders or move a
 * finished file into place. Tests that touch the disk use a TempDir of their own, so a name taken
 * in one is free in the next. Two rules run through them: an existing file is not replaced, and a
 * received file stays below the base folder.
 */
#include "discovery/naming.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/utf8.hpp"
#include "util/log.hpp"
#include "support/temp_dir.hpp"

namespace quil::discovery {
namespace {

namespace fs = std::filesystem;
using quil::test::TempDir;

std::size_t char_count(const std::string& s) { return utf8::decode(s).size(); }

// True when p lies strictly below dir after resolving every "." and "..".
bool is_below(const fs::path& p, const fs::path& dir) {
  // weakly_canonical resolves links in the part of the path that exists and only normalizes the
  // rest, so this also works for a file that has not been created yet.
  const fs::path rp = fs::weakly_canonical(p);
  const fs::path rd = fs::weakly_canonical(dir);
  // The comparison goes component by component, not character by character: /t/dl2/x is not below
  // /t/dl, because "dl2" and "dl" differ as whole components.
  auto [a, b] = std::mismatch(rd.begin(), rd.end(), rp.begin(), rp.end());
  return a == rd.end() && b != rp.end();
}

struct NameCase {
  std::string in;
  std::string out;
};

TEST(SanitizeFileName, Table) {
  // Leading white space goes, and so does any trailing mix of white space and dots; a leading dot
  // stays, as in ".profile". When nothing is left the result is "file". A reserved device name is
  // recognized in any case and by the part before the first dot, so "Nul.tar.gz" gets an
  // underscore, while "COM10.txt" and "console" do not. The last row holds U+2065 and U+206A, the
  // neighbours of the replaced range U+2066 to U+2069, which must pass unchanged.
  const std::vector<NameCase> cases = {
      {"report.pdf", "report.pdf"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"folder/sub/name.txt", "name.txt"},
      {"folder\\sub\\name.txt", "name.txt"},
      {"ends/with/", "file"},
      {"", "file"},
      {"   ", "file"},
      {". . .", "file"},
      {"..", "file"},
      {".", "file"},
      {"name. . ", "name"},
      {"name . .", "name"},
      {"  padded  ", "padded"},
      {"\u00a0\u3000wide\u2003", "wide"},
      {",\u00a0..", ","},
      {"name\u2003. \u00a0.", "name"},
      {"nul", "_nul"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"prn", "_prn"},
      {"aux.c", "_aux.c"},
      {"LPT1", "_LPT1"},
      {"com0.log", "_com0.log"},
      {"COM10.txt", "COM10.txt"},
      {"console", "console"},
      {"LPT", "LPT"},
      {"Photo été 日本.jpg", "Photo été 日本.jpg"},
      {"tab\there", "tab_here"},
      {"c1\u0085control\u009f", "c1_control_"},
      {"del\x7f", "del_"},
      {".profile", ".profile"},
      {"C:", "C_"},
      {"\u2215slash", "\u2215slash"},
      // Bidirectional controls would show "facture\u202efdp.exe" as "facturexe.pdf".
      {"facture\u202efdp.exe", "facture_fdp.exe"},
      {"\u2067a\u2069b\u202a.txt", "_a_b_.txt"},
      {"keep\u200f\u2065\u206a", "keep\u200f\u2065\u206a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input: " << c.in;
  }
}

TEST(SanitizeFileName, EachForbiddenCharacterBecomesOneUnderscore) {
  std::vector<char32_t> forbidden = {U'<', U'>', U':', U'"', U'/', U'\\', U'|', U'?', U'*'};
  for (char32_t c = 0; c <= 0x1F; ++c) forbidden.push_back(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) forbidden.push_back(c);
  for (char32_t c = 0x202A; c <= 0x202E; ++c) forbidden.push_back(c);
  for (char32_t c = 0x2066; c <= 0x2069; ++c) forbidden.push_back(c);
  for (char32_t c : forbidden) {
    // Starting from a u32string is needed: a bare literal plus a char32_t would be pointer
    // arithmetic. It also keeps U+0000 as a real character in the middle.
    const std::u32string in = std::u32string(U"a") + c + U"b";
    const std::string text = utf8::encode(in);
    // This calls the replacement step directly, because sanitize_file_name keeps only the last
    // component: "a/b" would come back as "b", not "a_b".
    EXPECT_EQ(replace_forbidden_chars(text), "a_b") << "code point " << static_cast<unsigned>(c);
  }
  // Length in characters is kept, bytes may shrink (a two-byte C1 control becomes "_").
  const std::string mixed = "\u0080x\u009fy<z";
  // Six characters in eight bytes become "_x_y_z", six characters in six bytes, so comparing byte
  // sizes would fail here.
  EXPECT_EQ(char_count(replace_forbidden_chars(mixed)), char_count(mixed));
}

TEST(SanitizeFileName, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(sanitize_file_name("bad\xff\xfe.txt"), "bad\uFFFD\uFFFD.txt");
  EXPECT_TRUE(utf8::is_valid(sanitize_file_name("\xc0\xaf\xed\xa0\x80")));
}

TEST(SanitizeFileName, VeryLongNamesFitOneComponentAndKeepTheExtension) {
  std::string longname(400, 'x');
  const std::string s = sanitize_file_name(longname + ".pdf");
  EXPECT_LE(s.size(), kMaxNameBytes);
  EXPECT_TRUE(s.ends_with(".pdf")) << s;
  // Cut at a character boundary, never inside a multi-byte character.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "日";  // 450 bytes
  const std::string t = sanitize_file_name(cjk + ".txt");
  EXPECT_LE(t.size(), kMaxNameBytes);
  EXPECT_TRUE(utf8::is_valid(t));
  EXPECT_TRUE(t.ends_with(".txt"));
  // An absurd extension is cut like the rest.
  const std::string u = sanitize_file_name("a." + longname);
  EXPECT_LE(u.size(), kMaxNameBytes);
  EXPECT_TRUE(u.starts_with("a.x"));
}

TEST(LastPathComponent, Table) {
  EXPECT_EQ(last_path_component("a/b/c.txt"), "c.txt");
  EXPECT_EQ(last_path_component("a\\b"), "b");
  EXPECT_EQ(last_path_component("mixed/a\\b/c"), "c");
  EXPECT_EQ(last_path_component("plain"), "plain");
  EXPECT_EQ(last_path_component("trailing/"), "");
  EXPECT_EQ(last_path_component(""), "");
}

TEST(UniquePath, FreeNameAndNumberedVariants) {
  TempDir dir;
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg"), dir / "photo.jpg");
  dir.write("photo.jpg", "1");
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg"), dir / "photo (1).jpg");
  dir.write("photo (1).jpg", "2");
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg"), dir / "photo (2).jpg");
  dir.write(".env", "x");
  EXPECT_EQ(unique_path(dir.path(), ".env"), dir / ".env (1)");
  dir.write("archive.tar.gz", "x");
  EXPECT_EQ(unique_path(dir.path(), "archive.tar.gz"), dir / "archive.tar (1).gz");
  dir.write("README", "x");
  EXPECT_EQ(unique_path(dir.path(), "README"), dir / "README (1)");
  // The name is sanitized first.
  EXPECT_EQ(unique_path(dir.path(), "../con"), dir / "_con");
}

TEST(UniquePath, DanglingLinkCountsAsTaken) {
  TempDir dir;
  // fs::exists follows links and would report this name as free. The link itself occupies the
  // name, so the check has to look at the entry and not at its target.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  EXPECT_EQ(unique_path(dir.path(), "link.txt"), dir / "link (1).txt");
}

TEST(UniquePath, NumberedVariantOfALongNameStillFits) {
  TempDir dir;
  const std::string name = std::string(251, 'n') + ".txt";  // exactly 255 bytes
  dir.write(name, "x");
  // Adding " (1)" to the 255 bytes would make 259, so the part before the extension has to give up
  // bytes while the number and ".txt" stay whole.
  const fs::path p = unique_path(dir.path(), name);
  EXPECT_LE(p.filename().native().size(), kMaxNameBytes);
  EXPECT_TRUE(p.filename().native().ends_with(" (1).txt"));
}

struct PathCase {
  std::string name;
  std::string expected;  // relative to the base
};

TEST(ReceivedFilePath, Table) {
  // Both separators split the name. Empty, "." and ".." components are dropped, not resolved, so
  // "a/.." leaves "a" as the file name. Each remaining component is cleaned on its own, which is
  // why "..." becomes a folder called "file" and every part of "con/aux/nul.txt" gets an
  // underscore. White space at the end is trimmed before control characters are replaced: "tab\t"
  // gives "tab", not "tab_".
  const std::vector<PathCase> cases = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"../../x.txt", "x.txt"},
      {"..\\..\\x.txt", "x.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a//b.txt", "a/b.txt"},
      {" a / b .txt", "a/b .txt"},
      {"/etc/passwd", "etc/passwd"},
      {"C:\\Windows\\system32\\evil.dll", "C_/Windows/system32/evil.dll"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"con/aux/nul.txt", "_con/_aux/_nul.txt"},
      {"dir./file", "dir/file"},
      {".../x", "file/x"},
      {"a/..", "a"},
      {"x/..../y", "x/file/y"},
      {"tab\t/\x01\x02.txt", "tab/__.txt"},
      {"", "file"},
      {"///", "file"},
      {"..", "file"},
      {"../..", "file"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh folder, because the call creates folders. In a shared one,
    // "a/b/c.txt" would leave a folder "a" behind and the later "a/.." would give "a (1)" instead
    // of "a".
    TempDir dir;
    auto p = received_file_path(dir.path(), c.name);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
    EXPECT_EQ(*p, dir / c.expected) << "name: " << c.name;
    EXPECT_TRUE(fs::is_directory(p->parent_path())) << c.name;
  }
}

TEST(ReceivedFilePath, OnlySeparatorsCreatesNoFolder) {
  TempDir dir;
  const fs::path base = dir / "downloads";
  // The literal is four separators: two slashes, a backslash and a slash. No component is left, so
  // the fallback name is returned and nothing is created, not even the base.
  auto p = received_file_path(base, "//\\/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, base / "file");
  EXPECT_FALSE(fs::exists(base));
}

TEST(ReceivedFilePath, CreatesTheBaseWhenThereAreFolders) {
  TempDir dir;
  const fs::path base = dir / "downloads";
  // A plain file name without folders is already enough for the base to be created, unlike a name
  // made only of separators.
  auto p = received_file_path(base, "one.txt");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(fs::is_directory(base));
}

TEST(ReceivedFilePath, KeepsAtMost32Folders) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 40; ++i) name += "d" + std::to_string(i) + "/";
  name += "leaf.bin";
  auto p = received_file_path(dir.path(), name);
  ASSERT_TRUE(p.ok()) << p.error();
  fs::path expected = dir.path();
  // The first 32 folders, d0 to d31, are kept in order. The surplus d32 to d39 is dropped, and the
  // file name still comes last, directly below d31.
  for (int i = 0; i < 32; ++i) expected /= "d" + std::to_string(i);
  EXPECT_EQ(*p, expected / "leaf.bin");
  EXPECT_FALSE(fs::exists(expected / "d32"));
}

TEST(ReceivedFilePath, ExactlyThirtyTwoFoldersAreAllKept) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 32; ++i) name += "f/";
  name += "x";
  auto p = received_file_path(dir.path(), name);
  ASSERT_TRUE(p.ok());
  fs::path expected = dir.path();
  for (int i = 0; i < 32; ++i) expected /= "f";
  EXPECT_EQ(*p, expected / "x");
}

TEST(ReceivedFilePath, TakenNameGetsANumberInTheRebuiltFolder) {
  TempDir dir;
  dir.write("a/b/report.pdf", "old");
  auto p = received_file_path(dir.path(), "a/b/report.pdf");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, dir / "a/b/report (1).pdf");
  EXPECT_EQ(quil::test::read_file(dir / "a/b/report.pdf"), "old");
}

TEST(ReceivedFilePath, FolderThatIsAFileGivesIo) {
  TempDir dir;
  dir.write("a", "i am a file");
  // The folder "a" cannot be created where a file has that name. Folders are not numbered like
  // files, so this is a failure and not "a (1)/b.txt".
  auto p = received_file_path(dir.path(), "a/b.txt");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::Io);
}

// Names a hostile sender could choose. Whatever the outcome, nothing may land outside the
// download directory: either a path strictly below it, or an Io failure.
TEST(ReceivedFilePath, HostileNamesNeverLeaveTheDownloadDirectory) {
  // The explicit length keeps the NUL inside the "nul\0byte" entry, where a plain C string would
  // end. The text has 13 characters, so a length of 14 also takes in the literal's closing NUL.
  std::vector<std::string> hostile = {
      "..", "../", "../../../../etc/passwd", "..\\..\\..\\Windows\\win.ini", "/etc/shadow",
      "\\etc\\shadow", "C:\\boot.ini", "C:/boot.ini", "\\\\?\\C:\\x", "//server/share/x",
      "a/../../b", "a\\..\\..\\b", ". ./. ./x", " .. / .. /x", "..\u00a0/x", "\u3000..\u3000/y",
      "...", "....//....//x", "a/./../../x", std::string("nul\0byte/../x", 14), "\x01\x02/\x1f",
      "CON", "con/prn/aux", "COM1.txt/LPT9", "nul.", "AUX .txt", "foo\r\n/bar", "%2e%2e/%2e%2e/x",
      "\xc0\xae\xc0\xae/x", "\xe2\x80\xae" "txt.exe", "dir\u2215..\u2215x", std::string(300, '.'),
      std::string(1000, 'a'), std::string(300, 'b') + "/" + std::string(300, 'c') + ".txt",
  };
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "../";
  hostile.push_back(deep + "x");
  std::string many;
  // Even cut to 32 folders this path has 32 * 201 = 6432 bytes, more than the 4096 of Linux's
  // PATH_MAX, so system calls may refuse it. This is one reason why an Io failure is accepted
  // below.
  for (int i = 0; i < 60; ++i) many += std::string(200, 'z') + "/";
  hostile.push_back(many + "leaf");

  for (const auto& name : hostile) {
    TempDir dir;
    // The base is a subfolder, so a single ".." that got through would land in dir, outside the
    // base, where is_below notices it.
    const fs::path base = dir / "dl";
    fs::create_directories(base);
    auto p = received_file_path(base, name);
    if (!p.ok()) {
      EXPECT_EQ(p.error().kind(), ErrorKind::Io) << name;
      continue;
    }
    EXPECT_TRUE(is_below(*p, base)) << "name: " << name << " gave " << *p;
    for (const auto& part : fs::relative(*p, base)) {
      const std::string s = part.native();
      EXPECT_NE(s, "..") << name;
      EXPECT_NE(s, ".") << name;
      EXPECT_EQ(s.find('\\'), std::string::npos) << name;
      EXPECT_EQ(s.find('\0'), std::string::npos) << name;
      EXPECT_LE(s.size(), kMaxNameBytes) << name;
    }
    // And the move into place keeps it there too.
    const fs::path src = dir.write("partial", "payload");
    auto placed = place_received_file(src, base, name);
    if (!placed.ok()) {
      EXPECT_EQ(placed.error().kind(), ErrorKind::Io) << name;
      continue;
    }
    EXPECT_TRUE(is_below(*placed, base)) << name;
    EXPECT_EQ(quil::test::read_file(*placed), "payload") << name;
  }
}

struct TitleCase {
  std::string text;
  std::string title;
};

TEST(TextTitle, Table) {
  const std::string sixty(60, 'a');
  // The title is the first line that is not blank, trimmed. An ellipsis is added only when real
  // text is left out, so "hello\n" gets none. The limit counts characters: 59 letters and "é" are
  // 61 bytes but still fit. Both slashes turn into U+2215, which looks alike but does not separate
  // path components.
  const std::vector<TitleCase> cases = {
      {"hello", "hello"},
      {"  hello  ", "hello"},
      {"hello\n", "hello"},
      {"hello\r\n", "hello"},
      {"\n\n  first line \r\nsecond", "first line\u2026"},
      {"short\nmore", "short\u2026"},
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {"a/b\\c", "a\u2215b\u2215c"},
      {"", ""},
      {" \n \r\n\t", ""},
      {std::string(59, 'x') + "é", std::string(59, 'x') + "é"},
      {std::string(60, 'x') + "日本", std::string(60, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_title(c.text), c.title) << "text: " << c.text;
  std::string jp;
  for (int i = 0; i < 61; ++i) jp += "語";
  const std::string t = text_title(jp);
  EXPECT_EQ(char_count(t), 61u);  // 60 characters and the ellipsis
  // The input has 61 characters as well, so the count alone cannot tell a cut title from an uncut
  // one; the ending does.
  EXPECT_TRUE(t.ends_with("\u2026"));
}

TEST(NumberedName, Table) {
  // Number 0 stands for the plain name, so a search for a free name can count up from 0.
  EXPECT_EQ(detail::numbered_name("a.txt", 0), "a.txt");
  EXPECT_EQ(detail::numbered_name("a.txt", 3), "a (3).txt");
  EXPECT_EQ(detail::numbered_name(".env", 1), ".env (1)");
  EXPECT_EQ(detail::numbered_name("noext", 12), "noext (12)");
}

class MoveNoReplace : public ::testing::TestWithParam<detail::MoveMethod> {};

TEST_P(MoveNoReplace, MovesAndNeverReplaces) {
  TempDir dir;
  const fs::path a = dir.write("a", "A");
  const fs::path b = dir.write("b", "B");
  // A taken target gives file_exists and leaves both files as they were. This code tells a taken
  // name apart from other failures.
  EXPECT_EQ(detail::move_noreplace(a, b, GetParam()), std::errc::file_exists);
  EXPECT_EQ(quil::test::read_file(b), "B");
  EXPECT_EQ(quil::test::read_file(a), "A");
  EXPECT_FALSE(detail::move_noreplace(a, dir / "c", GetParam()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(quil::test::read_file(dir / "c"), "A");
  // A missing source is an error, and leaves nothing behind.
  EXPECT_TRUE(detail::move_noreplace(dir / "missing", dir / "d", GetParam()));
  EXPECT_FALSE(fs::exists(dir / "d"));
}

INSTANTIATE_TEST_SUITE_P(Methods, MoveNoReplace,
                         ::testing::Values(detail::MoveMethod::Auto, detail::MoveMethod::Link,
                                           detail::MoveMethod::Placeholder));

// A moved file whose old name cannot be removed is in place all the same; the warning goes
// out under the naming helpers' own target, which the default filter lets through (the mDNS
// component's target only shows errors).
TEST(MoveNoReplace, LeftoverOldNameIsWarnedUnderTheNamingTarget) {
  TempDir dir;
  // The source gets a folder of its own, because the append-only flag set below applies to the
  // whole folder and must not affect the target's.
  const fs::path from = dir.write("in/a", "A");
  const fs::path to = dir / "b";
  // An append-only folder keeps its names: linking out of it works, unlinking does not.
  const int fd = ::open((dir / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   [&] { int f = flags | FS_APPEND_FL; return ::ioctl(fd, FS_IOC_SETFLAGS, &f) == 0; }();
  if (!set) {
    ::close(fd);
    GTEST_SKIP() << "this file system or user cannot make a folder append-only";
  }
  log::CaptureSink cap;
  // The old flags are restored right after this call and before the checks, because nothing in an
  // append-only folder can be deleted and the cleanup would fail.
  const std::error_code ec = detail::move_noreplace(from, to, detail::MoveMethod::Link);
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(quil::test::read_file(to), "A");
  EXPECT_TRUE(fs::exists(from));
  EXPECT_TRUE(cap.contains(log::Level::Warn, log::kNamingTarget, "could not remove the moved file's old name"));
  EXPECT_TRUE(log::Filter().allows(log::kNamingTarget, log::Level::Warn));
}

TEST(PlaceReceivedFile, TakenNameKeepsTheExistingFile) {
  TempDir dir;
  const fs::path base = dir / "dl";
  dir.write("dl/photos/cat.jpg", "existing");
  const fs::path src = dir.write("partial", "new");
  auto p = place_received_file(src, base, "photos/cat.jpg");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, base / "photos/cat (1).jpg");
  EXPECT_EQ(quil::test::read_file(base / "photos/cat.jpg"), "existing");
  EXPECT_EQ(quil::test::read_file(*p), "new");
  EXPECT_FALSE(fs::exists(src));
}

TEST(PlaceFileNoReplace, TakesTheNextFreeNumberWhenTheTargetAppears) {
  TempDir dir;
  // The target was free when it was picked, then something else took it (and its next name).
  const fs::path target = dir / "doc.txt";
  dir.write("doc.txt", "racer 1");
  dir.write("doc (1).txt", "racer 2");
  const fs::path src = dir.write("partial", "mine");
  // The search goes doc.txt, doc (1).txt, doc (2).txt. The caller passes a full path and learns
  // the name really used from the result.
  auto p = place_file_noreplace(src, target);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, dir / "doc (2).txt");
  EXPECT_EQ(quil::test::read_file(dir / "doc.txt"), "racer 1");
  EXPECT_EQ(quil::test::read_file(dir / "doc (1).txt"), "racer 2");
  EXPECT_EQ(quil::test::read_file(*p), "mine");
}

TEST(PlaceFileNoReplace, MissingSourceGivesIo) {
  TempDir dir;
  auto p = place_file_noreplace(dir / "nope", dir / "x");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::Io);
}

// Many receives of the same name at once: each keeps its own file, none is overwritten.
TEST(PlaceReceivedFile, RacingReceivesOfOneNameAllSurvive) {
  TempDir dir;
  const fs::path base = dir / "dl";
  constexpr int kRacers = 16;
  std::vector<fs::path> sources;
  for (int i = 0; i < kRacers; ++i) sources.push_back(dir.write("p" + std::to_string(i), std::to_string(i)));
  // Each slot starts as an error, so a thread that never wrote its result would show up as "not
  // run". The vector has its full size before the threads start, and each thread writes only its
  // own element, so no lock is needed.
  std::vector<Result<fs::path>> results(kRacers, Result<fs::path>(CoreError::protocol("not run")));
  // Holds the threads back until all of them have been created, so that their calls overlap as
  // much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = place_received_file(sources[i], base, "same/name.txt");
    });
  }
  go = true;
  // The results may be read only after the joins. The joins also come before the first ASSERT,
  // because returning with a thread still joinable would end the program.
  for (auto& t : threads) t.join();
  std::set<fs::path> placed;
  std::set<std::string> contents;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    placed.insert(*results[i]);
    contents.insert(quil::test::read_file(*results[i]));
    EXPECT_EQ(quil::test::read_file(*results[i]), std::to_string(i));
  }
  EXPECT_EQ(placed.size(), static_cast<std::size_t>(kRacers));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kRacers));
  EXPECT_TRUE(placed.count(base / "same/name.txt"));
  // Sixteen files use the plain name and the numbers 1 to 15, so no number may be skipped.
  EXPECT_TRUE(placed.count(base / ("same/name (" + std::to_string(kRacers - 1) + ").txt")));
}

}  // namespace
}  // namespace quil::discovery
