/*
 * Checks three layers of the JSON code: parse, which turns text into a tree of Values; Writer,
 * which builds text and hands it over through finish; and Codec, which turns a Value into an
 * integer of fixed width. The layers meet at numbers: parse sorts them by spelling and range into
 * Unsigned, Negative or Float, and Codec accepts or refuses what parse made of them. Failures come
 * back as results of kind Json, never as exceptions the tests would have to catch.
 */
#include "records/json.hpp"
#include "records/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quil::json {
namespace {

struct ParseCase {
  const char* name;
  // A std::string because some rows hold NUL bytes: they pass an explicit length, where a plain C
  // string would end at the first NUL.
  std::string text;
  bool ok;
  // An empty part is found in any message, so a refused row with "" checks only the error kind and
  // the characters of the message.
  const char* message_part;  // substring of the error message when !ok
};

// nested(2) is `[[]]`: the innermost array is empty, so the depth counts containers alone.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nested_objects(2) is `{"a":{"a":1}}`. The number in the middle is no level of its own, so 128
// objects around it still parse.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(JsonParse, AcceptsAndRefuses) {
  // For arrays and objects alike, 128 levels read and 129 are refused. A NUL byte doesn't end the
  // text early: after a complete value it counts as a trailing character, so `9` followed by NUL
  // fails at column 2.
  const ParseCase cases[] = {
      {"object", R"({"a":1})", true, ""},
      {"surrounding whitespace", " \t\r\n{\"a\":1} \t\r\n", true, ""},
      {"scalar", "5", true, ""},
      {"string", R"("x")", true, ""},
      {"empty text", "", false, "EOF while parsing a value"},
      {"only whitespace", "  \n ", false, "EOF while parsing a value"},
      {"trailing character", R"({"a":1} x)", false, "trailing characters"},
      {"second value", R"({"a":1}{"b":2})", false, "trailing characters"},
      {"trailing comma value", "1,", false, "trailing characters"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "byte order mark"},
      {"form feed is not whitespace", "\f{}", false, ""},
      {"comment", "{} // c", false, ""},
      {"depth 128", nested(128), true, ""},
      {"depth 129", nested(129), false, "recursion limit exceeded"},
      {"deep objects", nested_objects(129), false, "recursion limit exceeded"},
      {"objects depth 128", nested_objects(128), true, ""},
      {"invalid UTF-8 in string", "\"\xC3\x28\"", false, ""},
      {"overlong UTF-8 in string", "\"\xC0\xAF\"", false, ""},
      {"lone surrogate escape", R"("\ud800")", false, ""},
      {"surrogate pair escape", R"("\ud83d\ude00")", true, ""},
      {"raw control character", "\"a\x01\"", false, ""},
      {"leading zero", "01", false, ""},
      {"cut object", R"({"a":)", false, "EOF while parsing a value"},
      {"NUL after a value", std::string("9\0{}", 4), false, "trailing characters at line 1 column 2"},
      {"NUL after an object", std::string("{}\0", 3), false, "trailing characters"},
      {"NUL inside a string", std::string("\"a\0\"", 4), false, "invalid character NUL"},
      {"NUL inside an object", std::string("{\"a\":\0}", 7), false, "invalid character NUL"},
      {"NUL after a syntax error", std::string("[1,]\0", 5), false, "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
      EXPECT_NE(message_of(r.error()).find(c.message_part), std::string::npos)
          << c.name << ": " << message_of(r.error());
      // Some inputs hold control characters, NUL or broken UTF-8; the message must stay printable
      // ASCII and so can't repeat such bytes raw.
      for (unsigned char ch : message_of(r.error())) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name;
    }
  }
}

TEST(JsonParse, KeepsDuplicateMembersInOrder) {
  auto r = parse(R"({"b":1,"a":{"x":[true,null]},"b":"two"})");
  ASSERT_TRUE(r.ok());
  const auto& m = r->members();
  // Members are a list in the order of the text: the second `b` neither replaces the first nor
  // gets lost, and parse itself doesn't treat it as an error.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[0].second.as_unsigned(), 1u);
  EXPECT_EQ(m[1].first, "a");
  ASSERT_EQ(m[1].second.members().size(), 1u);
  ASSERT_EQ(m[1].second.members()[0].second.items().size(), 2u);
  EXPECT_TRUE(m[1].second.members()[0].second.items()[1].is_null());
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.text(), "two");
}

TEST(JsonParse, ClassifiesNumbers) {
  struct NumCase {
    const char* text;
    Value::Type type;
  };
  // 2^64-1 is the largest Unsigned and INT64_MIN the lowest Negative; one step beyond either
  // becomes Float. `-0` is Negative because of its sign, and `5.0` and `1e3` are Float although
  // their values are whole.
  const NumCase cases[] = {
      {"0", Value::Type::Unsigned},
      {"18446744073709551615", Value::Type::Unsigned},
      {"18446744073709551616", Value::Type::Float},
      {"-0", Value::Type::Negative},
      {"-1", Value::Type::Negative},
      {"-9223372036854775808", Value::Type::Negative},
      {"-9223372036854775809", Value::Type::Float},
      {"1.5", Value::Type::Float},
      {"5.0", Value::Type::Float},
      {"1e3", Value::Type::Float},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(parse("-9223372036854775808")->as_negative(), INT64_MIN);
  // A Float keeps the characters it was written with, so `1e3` doesn't become 1000.
  EXPECT_EQ(parse("1e3")->text(), "1e3");
}

TEST(JsonParse, DecodesEscapes) {
  auto r = parse(R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text(), "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  Writer w;
  w.begin_object();
  w.key("t");
  // The quote, the backslash and characters below 0x20 get an escape, tab and line feed in the
  // short form. The slash, 0x7F and valid UTF-8 go out unchanged.
  w.string("q\"b\\t\tn\ne\xC3\xA9/\x01\x1f\x7f");
  w.end_object();
  auto r = std::move(w).finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"t\":\"q\\\"b\\\\t\\tn\\ne\xC3\xA9/\\u0001\\u001f\x7f\"}");
}

TEST(JsonWriter, InvalidUtf8IsAnErrorValue) {
  // In order: a sequence cut short, a wrong second byte, an encoded surrogate, a code point above
  // U+10FFFF, an overlong slash, and a byte that never occurs in UTF-8.
  const std::string bad[] = {"\xC3", "\xC3\x28", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xFF"};
  for (const auto& s : bad) {
    Writer w;
    w.begin_array();
    w.string(s);
    w.end_array();
    // The calls after the bad string are still made and the failure is read here, so one check at
    // the end covers the whole text.
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  }
  Writer k;
  k.begin_object();
  k.key("\xFF");
  k.null();
  k.end_object();
  EXPECT_FALSE(std::move(k).finish().ok());
}

TEST(JsonWriter, IndentedLayout) {
  Writer w(Writer::Style::Indented);
  w.begin_object();
  w.key("a");
  w.unsigned_integer(1);
  w.key("b");
  w.begin_array();
  w.string("x");
  w.end_array();
  w.key("c");
  w.begin_array();
  w.end_array();
  w.key("d");
  w.signed_integer(-5);
  w.end_object();
  // An empty array stays `[]` on one line, and no line feed follows the last brace.
  EXPECT_EQ(*std::move(w).finish(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": [],\n  \"d\": -5\n}");
}

TEST(JsonCodec, IntegerRules) {
  struct IntCase {
    const char* text;
    bool u64_ok;
    bool u8_ok;
    bool i64_ok;
  };
  // 9223372036854775808 is 2^63, which fits u64 but is one too many for i64. `-0` is refused by
  // the unsigned types because parse made it Negative, whatever its value. Nothing is converted:
  // `1e3` and a quoted 3 are refused by all three types.
  const IntCase cases[] = {
      {"0", true, true, true},
      {"255", true, true, true},
      {"256", true, false, true},
      {"9223372036854775807", true, false, true},
      {"9223372036854775808", true, false, false},
      {"18446744073709551615", true, false, false},
      {"18446744073709551616", false, false, false},
      {"-1", false, false, true},
      {"-0", false, false, true},
      {"1.5", false, false, false},
      {"1e3", false, false, false},
      {"\"3\"", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(Codec<std::uint64_t>::read(*v).ok(), c.u64_ok) << c.text;
    EXPECT_EQ(Codec<std::uint8_t>::read(*v).ok(), c.u8_ok) << c.text;
    EXPECT_EQ(Codec<std::int64_t>::read(*v).ok(), c.i64_ok) << c.text;
  }
  EXPECT_EQ(message_of(Codec<std::uint8_t>::read(*parse("256")).error()), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message_of(Codec<std::uint64_t>::read(*parse("-1")).error()), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message_of(Codec<std::uint64_t>::read(*parse("\"3\"")).error()),
            "invalid type: string \"3\", expected u64");
}

}  // namespace
}  // namespace quil::json
