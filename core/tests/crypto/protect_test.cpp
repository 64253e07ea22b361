/*
 * Exercises protection of data at rest, where protect_with turns bytes into a blob and
 * unprotect_with opens it again. Both depend on a ProtectionLocation, which names a key file and a
 * machine identifier file. The first protect_with creates the key file, and later calls use it, so
 * a blob opens only with the same key and the same identifier. Opening does not create a key. The
 * last test checks how the current user's location is found from the environment, and that an
 * override takes precedence.
 */
#include "crypto/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;
using quil::test::as_bytes;
using quil::test::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  // Fails to a value with bits outside 07777, so a missing file can never match an expected mode.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

// A private home and machine for one test. The key's folder is not made here, so the first
// protect_with has to create it along with the key. The loc paths point into dir and are valid
// only while this object lives.
struct Where {
  TempDir dir;
  ProtectionLocation loc;
  explicit Where(std::string_view machine = "machine-one\n") {
    loc = {dir / "home/.config/quillbarrow/data-protection.key", dir.write("machine-id", machine)};
  }
};

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(DataProtection, RoundTripAndBlobShape) {
  Where w;
  const std::string plain = "{\n  \"accessToken\": \"tok-123\"\n}";
  auto blob = protect_with(w.loc, as_bytes(plain));
  ASSERT_TRUE(blob.ok()) << blob.error().display();
  // The blob starts with these four bytes, and the byte after them is the version that a later
  // test changes.
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "QBDP");
  EXPECT_FALSE(is_plain_json(*blob));
  EXPECT_EQ(text_of(*blob).find("tok-123"), std::string::npos);
  auto back = unprotect_with(w.loc, *blob);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(text_of(*back), plain);
  // A fresh nonce each time, the same key.
  auto again = protect_with(w.loc, as_bytes(plain));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(text_of(*unprotect_with(w.loc, *again)), plain);
  // Empty content protects too.
  auto empty = protect_with(w.loc, {});
  ASSERT_TRUE(empty.ok());
  auto empty_back = unprotect_with(w.loc, *empty);
  ASSERT_TRUE(empty_back.ok());
  EXPECT_TRUE(empty_back->empty());
}

TEST(DataProtection, KeyFileIsPrivate) {
  Where w;
  // Without this the mode checks could pass on a key that protect_with did not make.
  ASSERT_FALSE(std::filesystem::exists(w.loc.key_file));
  ASSERT_TRUE(protect_with(w.loc, as_bytes("x")).ok());
  EXPECT_EQ(std::filesystem::file_size(w.loc.key_file), 32u);
  EXPECT_EQ(mode_of(w.loc.key_file), 0600u);
  EXPECT_EQ(mode_of(w.loc.key_file.parent_path()), 0700u);
  // No temporary key file is left behind.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(w.loc.key_file.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

// A key file that is not the user's own private regular file is never used, and never
// replaced: somebody else may know (or have chosen) the key it holds.
TEST(DataProtection, KeyFileThatIsNotPrivateIsRefused) {
  enum class Plant { Link, ReadableByGroup, ReadableByAll, WritableByOthers, OtherOwner, Fifo, Folder };
  for (Plant plant : {Plant::Link, Plant::ReadableByGroup, Plant::ReadableByAll, Plant::WritableByOthers,
                      Plant::OtherOwner, Plant::Fifo, Plant::Folder}) {
    SCOPED_TRACE(static_cast<int>(plant));
    // A new location in each round keeps one planted file from affecting the next.
    Where w;
    // The blob is made with the genuine key before anything is planted. Its later refusal
    // therefore comes from the state of the key file, not from a wrong key.
    auto blob = protect_with(w.loc, as_bytes("secret"));
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    const auto key = w.loc.key_file;
    const std::string real = quil::test::read_file(key);
    ASSERT_EQ(real.size(), 32u);
    bool planted = true;
    switch (plant) {
      case Plant::Link: {
        // The same key bytes, private, but reached through a link.
        const auto elsewhere = w.dir.write("elsewhere.key", real);
        std::filesystem::permissions(elsewhere, std::filesystem::perms(0600));
        std::filesystem::remove(key);
        std::filesystem::create_symlink(elsewhere, key);
        break;
      }
      case Plant::ReadableByGroup: std::filesystem::permissions(key, std::filesystem::perms(0640)); break;
      case Plant::ReadableByAll: std::filesystem::permissions(key, std::filesystem::perms(0644)); break;
      // Others may write here but not read, so a check for readability alone would let this
      // through.
      case Plant::WritableByOthers: std::filesystem::permissions(key, std::filesystem::perms(0602)); break;
      // The mode stays 0600 and a group of -1 means unchanged, so the owner is the one thing that
      // differs.
      case Plant::OtherOwner: planted = ::chown(key.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0; break;
      case Plant::Fifo:
        std::filesystem::remove(key);
        // With mode 0600 the permissions are in order and the file type alone has to cause the
        // refusal. A plain blocking open for reading would wait here for a writer.
        ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
        break;
      case Plant::Folder:
        std::filesystem::remove(key);
        std::filesystem::create_directory(key);
        break;
    }
    if (!planted) continue;  // only root can give a file away
    auto refused = protect_with(w.loc, as_bytes("more"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), quil::ErrorKind::Io);
    EXPECT_EQ(refused.error().io_code(), std::errc::permission_denied) << refused.error().display();
    // Opening has to be refused as well, even where the file still holds the right 32 bytes.
    auto opened = unprotect_with(w.loc, *blob);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), quil::ErrorKind::Io);
    // Left as it was: not replaced by a fresh key.
    if (plant != Plant::Fifo && plant != Plant::Folder) {
      // A pipe and a folder are left out because they have no content to compare, and reading the
      // pipe could block.
      EXPECT_EQ(quil::test::read_file(key), real);
    }
  }
}

TEST(DataProtection, ContentOfAnotherUserOrMachineOrDamagedDoesNotOpen) {
  Where w;
  auto blob = protect_with(w.loc, as_bytes("{\"secret\":1}"));
  ASSERT_TRUE(blob.ok());

  // Each variant changes one thing: here the key differs and the identifier is equal, while
  // other_machine below keeps the key and changes the identifier.
  Where other_user("machine-one\n");  // same machine identifier, another key
  ASSERT_TRUE(protect_with(other_user.loc, as_bytes("make a key")).ok());
  ProtectionLocation other_machine = w.loc;
  other_machine.machine_id_file = w.dir.write("machine-id-2", "machine-two\n");
  ProtectionLocation no_key = w.loc;
  no_key.key_file = w.dir / "nowhere/data-protection.key";

  auto flipped = *blob;
  flipped.back() ^= 1;
  auto magic_changed = *blob;
  // Index 4 is the first byte after "QBDP", so the magic stays intact and the version is what gets
  // refused.
  magic_changed[4] = 2;
  struct Case {
    const char* what;
    ProtectionLocation loc;
    std::vector<std::uint8_t> blob;
  } cases[] = {
      {"another user", other_user.loc, *blob},
      {"another machine", other_machine, *blob},
      {"no key", no_key, *blob},
      {"tampered", w.loc, flipped},
      {"unknown version", w.loc, magic_changed},
      {"cut", w.loc, std::vector<std::uint8_t>(blob->begin(), blob->begin() + 20)},
      {"garbage", w.loc, std::vector<std::uint8_t>(100, 0x41)},
      {"empty", w.loc, {}},
  };
  // Each case ends in the same Io kind, so a caller cannot tell a wrong key from a damaged blob by
  // the kind.
  for (const auto& c : cases) {
    auto r = unprotect_with(c.loc, c.blob);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(no_key.key_file)) << "opening never makes a key";
}

TEST(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  Where w;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::vector<std::uint8_t>> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] {
      auto b = protect_with(w.loc, as_bytes("shared"));
      // A failed call leaves an empty blob, which unprotect_with refuses, so the failure shows up
      // in the loop after the joins. A blob sealed with a key that did not end up in the file
      // would fail there too.
      if (b.ok()) blobs[i] = *b;
    });
  for (auto& t : threads) t.join();
  for (const auto& b : blobs) {
    auto r = unprotect_with(w.loc, b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text_of(*r), "shared");
  }
}

TEST(DataProtection, MissingMachineIdentifierFailsWithIo) {
  Where w;
  ProtectionLocation loc = w.loc;
  loc.machine_id_file = w.dir / "no-machine-id";
  auto r = protect_with(loc, as_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
}

TEST(DataProtection, PlainJsonDetection) {
  struct Case {
    // Detection skips spaces, tabs, carriage returns and line feeds, then wants an opening brace.
    // An array or a leading byte order mark therefore does not count as plain.
    std::string content;
    bool plain;
  } cases[] = {{"{}", true},       {" \t\r\n{\"a\":1}", true}, {"", false},      {"   ", false},
               {"[1]", false},     {"QBDP\x01...", false},      {"\xef\xbb\xbf{}", false}, {"x{", false}};
  for (const auto& c : cases) EXPECT_EQ(is_plain_json(as_bytes(c.content)), c.plain) << c.content;
}

// Puts one environment variable back when the scope ends, including when an ASSERT leaves the test
// early. The name is kept as a pointer, so it must outlive the guard, as a string literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which is different from set to an empty string;
  // the destructor restores either state.
  std::optional<std::string> old_;
};

TEST(DataProtection, CurrentUserLocationFollowsXdgConfigHomeThenHome) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  // An override left in place would win over the variables set below.
  set_protection_location_override(std::nullopt);
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  ::setenv("HOME", "/tmp/home-test", 1);
  auto a = current_user_protection_location();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->key_file, std::filesystem::path("/tmp/xdg-test/quillbarrow/data-protection.key"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  auto b = current_user_protection_location();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->key_file, std::filesystem::path("/tmp/home-test/.config/quillbarrow/data-protection.key"));
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative value is ignored just as an empty one is, and the lookup falls back to HOME.
  EXPECT_EQ(current_user_protection_location()->key_file, b->key_file);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(current_user_protection_location().ok());

  ProtectionLocation injected{"/tmp/injected/key", "/tmp/injected/machine-id"};
  set_protection_location_override(injected);
  // Both variables are unset at this point, so the answer can only come from the override.
  EXPECT_EQ(current_user_protection_location()->key_file, injected.key_file);
  // EnvGuard does not cover the override, so it is cleared by hand to keep it out of later tests.
  set_protection_location_override(std::nullopt);
}

}  // namespace
