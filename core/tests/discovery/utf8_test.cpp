/*
 * Checks the conversion between UTF-8 and code points, the repair of invalid input, and the
 * trimming and cutting of text, with inputs given as raw bytes where the text itself would be
 * invalid.
 */
#include "discovery/utf8.hpp"

#include <gtest/gtest.h>

namespace quil::discovery::utf8 {
namespace {

TEST(Utf8, DecodeReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  // 0xC0 can never start a character, so "\xc0\xaf" gives two replacements, while "\xe6\x97" is a
  // proper start of a three-byte character and gives only one. The "x" after such a start is kept.
  const std::vector<Case> cases = {
      {"abc", U"abc"},
      {"\xc3\xa9", U"\u00e9"},
      {"\xe6\x97\xa5", U"\u65e5"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xff", U"\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},          // overlong: both bytes invalid
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe6\x97", U"\uFFFD"},                // truncated: one replacement
      {"\xe6\x97x", U"\uFFFDx"},
      {"a\xf0\x9f\x98", U"a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndRoundTrip) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("h\u00e9 \U0001F600 \uFFFD"));
  EXPECT_FALSE(is_valid("\xc0\xaf"));
  EXPECT_FALSE(is_valid("\xe6\x97"));
  EXPECT_EQ(to_valid("ok"), "ok");
  EXPECT_EQ(to_valid("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(encode(decode("mixé日\U0001F600")), "mixé日\U0001F600");
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim(std::string("\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 ")),
            "x y");
  EXPECT_EQ(trim(std::string("\u200bx")), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim(std::string("   ")), "");
}

TEST(Utf8, PrefixWithinNeverCutsACharacter) {
  const std::string s = "ab日本";  // 2 + 3 + 3 bytes
  EXPECT_EQ(prefix_within(s, 100), s);
  EXPECT_EQ(prefix_within(s, 8), s);
  // Seven bytes hold "ab日" (5), but the next character would need 8, so two bytes stay unused.
  EXPECT_EQ(prefix_within(s, 7), "ab日");
  EXPECT_EQ(prefix_within(s, 5), "ab日");
  EXPECT_EQ(prefix_within(s, 4), "ab");
  EXPECT_EQ(prefix_within(s, 0), "");
}

}  // namespace
}  // namespace quil::discovery::utf8
