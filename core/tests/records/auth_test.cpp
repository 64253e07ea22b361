/*
 * Checks the readers for token and login replies, the session file in both directions, and the
 * step from a token lifetime to an absolute expiry time. Error messages are compared as text,
 * which also fixes which of two faults is reported first. The session tests take the record from
 * sample(), change fields where needed, and run write_session_file and read_session against each
 * other.
 */
#include "records/auth.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;

TEST(TokenResponseReader, Cases) {
  // The keys stand in another order than the fields of TokenResponse, since the reader goes by
  // name.
  auto r = read_token_response(R"({"accessTokenExpiresIn":900,"refreshToken":"r","accessToken":"a"})");
  ASSERT_TRUE(r.ok()) << json_message(r);
  EXPECT_EQ(*r, (TokenResponse{"a", "r", 900}));
  // Unknown members such as the nested expiresAt are skipped, and a lifetime of 0 is a valid
  // value, not a missing one.
  auto extra = read_token_response(
      R"({"accessToken":"a","tokenType":"Bearer","refreshToken":"r","expiresAt":{"t":1},"accessTokenExpiresIn":0})");
  ASSERT_TRUE(extra.ok()) << json_message(extra);
  EXPECT_EQ(extra->access_token_expires_in, 0u);

  struct Bad {
    const char* expires_in;
    const char* message;
  };
  // The lifetime must be written as a JSON integer that fits u64. 1e3 is a whole number but has
  // floating-point form, so it is refused. 18446744073709551616 is 2^64, one more than the largest
  // u64; for that row only the words "expected u64" are looked for.
  const Bad bad[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1e3", "invalid type: floating point `1e3`, expected u64"},
      {"\"900\"", "invalid type: string \"900\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"18446744073709551616", "expected u64"},
  };
  for (const auto& b : bad) {
    auto e = read_token_response(std::string(R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":)") +
                                 b.expires_in + "}");
    EXPECT_NE(json_message(e).find(b.message), std::string::npos) << b.expires_in << ": " << json_message(e);
  }
  EXPECT_EQ(json_message(read_token_response(R"({"accessToken":"a","refreshToken":"r"})")),
            "missing field `accessTokenExpiresIn`");
  EXPECT_EQ(json_message(read_token_response(R"("x")")), "invalid type: string \"x\", expected struct TokenResponse");
}

TEST(LoginResponseReader, Cases) {
  auto r = read_login_response(
      R"({"accessToken":"a","userId":"u","other":[1,2],"deviceId":"d","refreshToken":"r","accessTokenExpiresIn":60})");
  ASSERT_TRUE(r.ok()) << json_message(r);
  // The token members lie flat beside userId and deviceId in the JSON, yet end up in a nested
  // token record.
  EXPECT_EQ(*r, (LoginResponse{"u", "d", {"a", "r", 60}}));

  struct Bad {
    const char* name;
    const char* text;
    const char* message;
  };
  // A "tokens" object is just an unknown key here, so its contents are skipped and accessToken is
  // reported as missing. The duplicate check covers identifiers, token members and unknown keys
  // alike.
  const Bad bad[] = {
      {"missing deviceId and accessToken", R"({"userId":"u","refreshToken":"r","accessTokenExpiresIn":1})",
       "missing field `deviceId`"},
      {"everything missing", "{}", "missing field `userId`"},
      {"tokens nested", R"({"userId":"u","deviceId":"d","tokens":{"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":1}})",
       "missing field `accessToken`"},
      {"userId twice", R"({"userId":"u","userId":"v","deviceId":"d","accessToken":"a","refreshToken":"r","accessTokenExpiresIn":1})",
       "duplicate field `userId`"},
      {"token key twice", R"({"userId":"u","deviceId":"d","accessToken":"a","accessToken":"b","refreshToken":"r","accessTokenExpiresIn":1})",
       "duplicate field `accessToken`"},
      {"unknown key twice", R"({"userId":"u","deviceId":"d","x":1,"accessToken":"a","x":2,"refreshToken":"r","accessTokenExpiresIn":1})",
       "duplicate field `x`"},
      // The identifiers are checked when the object has ended, before any token field.
      {"bad token and missing deviceId", R"({"userId":"u","accessToken":5})", "missing field `deviceId`"},
      {"userId null", R"({"userId":null,"deviceId":"d","accessToken":"a","refreshToken":"r","accessTokenExpiresIn":1})",
       "invalid type: null, expected a string"},
      {"not an object", "[\"u\",\"d\"]", "invalid type: sequence, expected struct LoginResponse"},
      {"trailing", R"({"userId":"u","deviceId":"d","accessToken":"a","refreshToken":"r","accessTokenExpiresIn":1} ,)",
       "trailing characters"},
  };
  for (const auto& b : bad) {
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // message must begin with the expected words, and what follows them is free.
    EXPECT_EQ(json_message(read_login_response(b.text)).rfind(b.message, 0), 0u)
        << b.name << ": " << json_message(read_login_response(b.text));
  }
}

// The values are matched to the fields by position. Five of them are strings, so reordering the
// fields of Session would swap them without a compile error.
Session sample() { return Session{"https://quil.example", "u1", "d1", "acc", "ref", 1767225600}; }

TEST(SessionFile, ExactLayout) {
  auto text = write_session_file(sample());
  ASSERT_TRUE(text.ok());
  // The file is fixed byte for byte: two-space indent, this key order, and no line break after the
  // closing brace. Eight lines therefore hold seven newlines.
  EXPECT_EQ(*text,
            "{\n"
            "  \"serverUrl\": \"https://quil.example\",\n"
            "  \"userId\": \"u1\",\n"
            "  \"deviceId\": \"d1\",\n"
            "  \"accessToken\": \"acc\",\n"
            "  \"refreshToken\": \"ref\",\n"
            "  \"accessExpiresAt\": 1767225600\n"
            "}");
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7);
}

TEST(SessionFile, SpecialCharactersRoundTrip) {
  Session s = sample();
  s.user_id = "quote\" back\\slash";
  s.access_token = "line\nfeed\ttab\x01";
  s.refresh_token = "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC";
  // The largest u64. Passing through a double would round it to 2^64, so the round trip proves
  // that the integer stays exact.
  s.access_expires_at = 18446744073709551615ull;
  auto text = write_session_file(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("r\xC3\xA9sum\xC3\xA9"), std::string::npos);  // written as UTF-8 bytes
  EXPECT_NE(text->find("\\u0001"), std::string::npos);
  // Still seven, because the line feed inside the access token is escaped and adds no line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7);
  auto back = read_session(*text);
  ASSERT_TRUE(back.ok()) << json_message(back);
  EXPECT_EQ(*back, s);
}

TEST(SessionFile, ReaderAcceptsOtherForms) {
  auto compact = read_session(
      R"({"accessExpiresAt":5,"refreshToken":"r","accessToken":"a","deviceId":"d","userId":"u","serverUrl":"s"})");
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, (Session{"s", "u", "d", "a", "r", 5}));
  // Although the writer ends without a newline, the reader accepts one, for instance after an edit
  // by hand.
  EXPECT_TRUE(read_session(*write_session_file(sample()) + "\n").ok());

  struct Bad {
    const char* name;
    std::string text;
  };
  // Serves as the valid base for two rows, one with a letter appended and one with a byte order
  // mark in front.
  const std::string good = *write_session_file(sample());
  const Bad bad[] = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"trailing", good + "x"},
      {"negative expiry", R"({"serverUrl":"s","userId":"u","deviceId":"d","accessToken":"a","refreshToken":"r","accessExpiresAt":-1})"},
      {"fractional expiry", R"({"serverUrl":"s","userId":"u","deviceId":"d","accessToken":"a","refreshToken":"r","accessExpiresAt":1.5})"},
      {"null key", R"({"serverUrl":null,"userId":"u","deviceId":"d","accessToken":"a","refreshToken":"r","accessExpiresAt":1})"},
      {"missing key", R"({"serverUrl":"s","userId":"u","deviceId":"d","accessToken":"a","accessExpiresAt":1})"},
      {"bom", "\xEF\xBB\xBF" + good},
  };
  for (const auto& b : bad) EXPECT_FALSE(read_session(b.text).ok()) << b.name;
  // Index 6 is the "missing key" row, so adding a row above it would point this check at the wrong
  // text.
  EXPECT_EQ(json_message(read_session(bad[6].text)), "missing field `refreshToken`");
  EXPECT_EQ(json_message(read_session("7")), "invalid type: integer `7`, expected struct Session");
}

TEST(SessionFile, InvalidUtf8IsJsonError) {
  Session s = sample();
  // 0xC3 opens a two-byte UTF-8 sequence, but nothing follows it, so the string is invalid.
  s.access_token = "\xC3";
  auto r = write_session_file(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  // The message never carries the token itself.
  EXPECT_EQ(r.error().display().find('\xC3'), std::string::npos);
}

TEST(AccessExpiry, Computation) {
  using namespace std::chrono;
  // The 999 ms have to be cut off, not rounded up: 1700000000 + 900 gives 1700000900, where
  // rounding would give 1700000901.
  const auto at = system_clock::time_point(seconds(1700000000)) + milliseconds(999);
  EXPECT_EQ(access_expires_at(900, at), 1700000900u);
  EXPECT_EQ(access_expires_at(0, at), 1700000000u);
  // A clock set before 1970 counts as zero, so the result is 0 + 900. The true sum, -4100, has no
  // unsigned form.
  const auto before_1970 = system_clock::time_point(seconds(-5000));
  EXPECT_EQ(access_expires_at(900, before_1970), 900u);
  // The sum stops at the largest u64. Wrapping round would give 1699999999, a time already past at
  // that moment.
  EXPECT_EQ(access_expires_at(18446744073709551615ull, at), 18446744073709551615ull);
  // Without a second argument the current time is used. It is read before wall, so now cannot
  // exceed wall + 10 on a steady clock; the slack of 2 below allows for seconds that tick over
  // between the two readings.
  const auto now = access_expires_at(10);
  const auto wall = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_LE(now, wall + 10);
  EXPECT_GE(now + 2, wall + 10);
}

}  // namespace
}  // namespace quil
