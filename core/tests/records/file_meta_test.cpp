/*
 * Pins the JSON form of FileMeta from both sides: the writer's exact bytes, and for the reader
 * which texts are accepted and how the message of each refused one begins. Both tests are tables
 * walked by a loop, so a new case is a new row. The writer's table also feeds its texts back
 * through the reader, so the two must agree on the values in it.
 */
#include "records/file_meta.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;

TEST(FileMetaWriter, ExactBytes) {
  struct Case {
    FileMeta meta;
    const char* text;
  };
  // An absent optional leaves out its key instead of writing null, and the keys keep one fixed
  // order. The last row joins the extremes: 2^64-1 as size, INT64_MIN as modifiedAt, quotes that
  // gain a backslash and a two-byte UTF-8 character that passes through raw.
  const Case cases[] = {
      {{"a.txt", 5, std::nullopt, std::nullopt, std::nullopt}, R"({"name":"a.txt","size":5})"},
      {{"note", 5, std::nullopt, std::nullopt, "text"}, R"({"name":"note","size":5,"kind":"text"})"},
      {{"old", 0, std::nullopt, -1000, std::nullopt}, R"({"name":"old","size":0,"modifiedAt":-1000})"},
      {{"f", 1, "image/png", 1700000000123, "file"},
       R"({"name":"f","size":1,"mime":"image/png","modifiedAt":1700000000123,"kind":"file"})"},
      {{"dir/\xC3\xA9\"q\".txt", 18446744073709551615ull, std::nullopt, INT64_MIN, std::nullopt},
       "{\"name\":\"dir/\xC3\xA9\\\"q\\\".txt\",\"size\":18446744073709551615,\"modifiedAt\":-9223372036854775808}"},
  };
  for (const auto& c : cases) {
    auto text = write_file_meta(c.meta);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
    auto back = read_file_meta(*text);
    ASSERT_TRUE(back.ok()) << json_message(back);
    EXPECT_EQ(*back, c.meta);
  }
  // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so this name can't be written.
  EXPECT_FALSE(write_file_meta({"\xC3", 1, std::nullopt, std::nullopt, std::nullopt}).ok());
}

TEST(FileMetaReader, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // empty: reads
  };
  // Both limits of modifiedAt fail by one, but differently: 9223372036854775808 still fits u64 and
  // is reported as an integer out of range, while -9223372036854775809 fits no 64-bit integer and
  // is reported as a floating point type.
  const Case cases[] = {
      {"mime null", R"({"name":"a","size":1,"mime":null})", ""},
      {"all optional null", R"({"name":"a","size":1,"mime":null,"modifiedAt":null,"kind":null})", ""},
      {"extra array", R"({"name":"a","extra":[1,[2]],"size":1})", ""},
      {"followed by line feed", "{\"name\":\"a\",\"size\":1}\n", ""},
      {"max modifiedAt", R"({"name":"a","size":1,"modifiedAt":9223372036854775807})", ""},
      {"min modifiedAt", R"({"name":"a","size":1,"modifiedAt":-9223372036854775808})", ""},
      {"name twice", R"({"name":"a","name":"b","size":1})", "duplicate field `name`"},
      {"no size", R"({"name":"a"})", "missing field `size`"},
      {"neither", R"({"mime":"x"})", "missing field `name`"},
      {"size 5.0", R"({"name":"a","size":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {"size negative", R"({"name":"a","size":-5})", "invalid value: integer `-5`, expected u64"},
      {"modifiedAt too large", R"({"name":"a","size":1,"modifiedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"modifiedAt too small", R"({"name":"a","size":1,"modifiedAt":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775809`, expected i64"},
      {"modifiedAt fraction", R"({"name":"a","size":1,"modifiedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"kind number", R"({"name":"a","size":1,"kind":1})", "invalid type: integer `1`, expected a string"},
      {"second value", R"({"name":"a","size":1} {"name":"b","size":2})", "trailing characters"},
      {"array", R"(["a",1])", "invalid type: sequence, expected struct FileMeta"},
      {"string", R"("a")", "invalid type: string \"a\", expected struct FileMeta"},
  };
  for (const auto& c : cases) {
    auto r = read_file_meta(c.text);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << json_message(r);
    } else {
      // rfind from position 0 can match only at the very start, so whatever follows the expected
      // words doesn't matter. A text that reads by mistake gives `<ok>` here and fails its row.
      EXPECT_EQ(json_message(r).rfind(c.message, 0), 0u) << c.name << ": " << json_message(r);
    }
  }
  // The table shows only that null is accepted; this shows that it is stored as no value.
  auto r = read_file_meta(R"({"name":"a","size":1,"mime":null})");
  EXPECT_FALSE(r->mime);
}

}  // namespace
}  // namespace quil
