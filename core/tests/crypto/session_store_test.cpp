/*
 * Checks how a session is saved to disk and loaded back. save_session writes the session as JSON
 * text, protects it and puts it in place through a temporary file; load_session reads either a
 * protected blob or plain JSON. Errors separate the two layers: Io for files and protection, Json
 * for the text inside. A missing file is a normal result without a session, and a failed load
 * leaves the file as it was.
 */
#include "crypto/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;
using quil::Session;
using quil::test::read_file;

class SessionStore : public quil::test::ProtectedStorageTest {
 protected:
  std::filesystem::path path() { return dir_ / "data/session.json"; }
  // The quotes, backslash, line feed and non-ASCII letter force the JSON writer to escape or
  // encode them properly. The tokens are distinctive so that a search of the raw file for them
  // means something.
  static Session sample() {
    Session s;
    s.server_url = "https://quil.example";
    s.user_id = "user \"1\" \\ é";
    s.device_id = "dev\nline";
    s.access_token = "ACCESS-TOKEN-abcdef";
    s.refresh_token = "REFRESH-TOKEN-123456";
    s.access_expires_at = 1900000000;
    return s;
  }
  // Opens the saved file without load_session, to see the exact text under the protection. It uses
  // EXPECT because googletest's fatal ASSERT macros need a function that returns void.
  std::string opened_text() {
    auto blob = read_file(path());
    auto r = unprotect_with(location_, quil::test::as_bytes(blob));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::string(r->begin(), r->end()) : std::string();
  }
};

TEST_F(SessionStore, SavedSessionLoadsBackAndHoldsNoTokenInTheClear) {
  ASSERT_TRUE(save_session(path(), sample()).ok());
  const std::string bytes = read_file(path());
  EXPECT_EQ(bytes.find("ACCESS-TOKEN-abcdef"), std::string::npos);
  EXPECT_EQ(bytes.find("REFRESH-TOKEN-123456"), std::string::npos);
  EXPECT_FALSE(is_plain_json(quil::test::as_bytes(bytes)));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/session.tmp"));

  auto loaded = load_session(path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the Result and the second the optional inside it.
  EXPECT_EQ(**loaded, sample());

  // The protected text is the indented layout: eight lines, no final line feed.
  const std::string text = opened_text();
  // Two braces and six fields make eight lines, hence seven line feeds. The one in device_id is
  // escaped in JSON and does not add to the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
}

TEST_F(SessionStore, WithoutPathNothingIsWritten) {
  ASSERT_TRUE(save_session(std::nullopt, sample()).ok());
  // Having no path also means that no key is created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(location_.key_file));
}

TEST_F(SessionStore, MissingFileIsNoSession) {
  auto r = load_session(path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(SessionStore, PlainJsonLoadsAndTheNextSaveProtectsIt) {
  const std::string plain = *quil::write_session_file(sample());
  // A final line feed is accepted here, while the trailing "x" in the damaged cases is not.
  dir_.write("data/session.json", plain + "\n");
  auto r = load_session(path());
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, sample());
  EXPECT_EQ(read_file(path()), plain + "\n") << "loading never rewrites the session";
  Session next = sample();
  next.access_token = "NEW-ACCESS";
  ASSERT_TRUE(save_session(path(), next).ok());
  EXPECT_FALSE(is_plain_json(quil::test::as_bytes(read_file(path()))));
  EXPECT_EQ(**load_session(path()), next);
}

TEST_F(SessionStore, DamagedContentFailsAndStaysAsItIs) {
  const std::string plain = *quil::write_session_file(sample());
  std::string missing_key = plain;
  // Cuts from the indentation of one key to that of the next, which removes the whole refreshToken
  // line and leaves JSON that still parses.
  missing_key.erase(missing_key.find("  \"refreshToken\""), missing_key.find("  \"accessExpiresAt\"") - missing_key.find("  \"refreshToken\""));
  struct Case {
    const char* what;
    std::string content;
    quil::ErrorKind kind;
  } cases[] = {
      {"empty file", "", quil::ErrorKind::Io},  // not plain JSON, so it goes to the data protection
      {"not JSON", "{ nope", quil::ErrorKind::Json},
      {"missing key", missing_key, quil::ErrorKind::Json},
      {"trailing characters", plain + "x", quil::ErrorKind::Json},
      {"negative expiry", "{\"serverUrl\":\"a\",\"userId\":\"b\",\"deviceId\":\"c\",\"accessToken\":\"d\",\"refreshToken\":\"e\",\"accessExpiresAt\":-1}",
       quil::ErrorKind::Json},
      {"random bytes", "\x01\x02garbage", quil::ErrorKind::Io},
  };
  for (const auto& c : cases) {
    dir_.write("data/session.json", c.content);
    auto r = load_session(path());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    EXPECT_EQ(read_file(path()), c.content) << c.what;
  }
}

TEST_F(SessionStore, ContentFromAnotherMachineFailsWithIo) {
  ASSERT_TRUE(save_session(path(), sample()).ok());
  const std::string saved = read_file(path());
  // The key file is untouched, so the changed identifier alone makes the blob unreadable.
  dir_.write("machine-id", "another-machine\n");
  auto r = load_session(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
  EXPECT_EQ(read_file(path()), saved);
}

TEST_F(SessionStore, UnreadablePathFailsWithIo) {
  // Puts a folder where the file should be: something exists at the path, so this must not pass
  // for a missing session.
  std::filesystem::create_directories(path());
  auto r = load_session(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
}

TEST_F(SessionStore, FailedWriteKeepsThePreviousSession) {
  ASSERT_TRUE(save_session(path(), sample()).ok());
  // A folder in place of the temporary file makes the write fail before the rename.
  std::filesystem::create_directories(dir_ / "data/session.tmp/x");
  Session next = sample();
  next.access_token = "NEXT";
  auto st = save_session(path(), next);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), quil::ErrorKind::Io);
  // The old content still loads because the target is replaced by the rename, which was not
  // reached.
  EXPECT_EQ(**load_session(path()), sample());
}

TEST_F(SessionStore, TextThatIsNotUtf8FailsWithJsonAndWritesNothing) {
  Session bad = sample();
  // Neither byte can occur in UTF-8, so building the text fails before the file is touched.
  bad.user_id = "\xff\xfe";
  auto st = save_session(path(), bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), quil::ErrorKind::Json);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
