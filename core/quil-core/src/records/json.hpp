// The strict JSON layer under every record reader and writer of the core.
//
// parse(): one JSON text into a Value tree that keeps every object member in the order
// received, duplicates included (a generic DOM would silently keep only the last one, and
// the record readers must refuse repeated keys). The text holds exactly one value with only
// space, tab, line feed and carriage return around it; a byte-order mark is refused; nesting
// deeper than 128 arrays/objects is refused; strings must be valid UTF-8. Numbers keep their
// class: unsigned integer (no sign, fraction or exponent, fits 64 bits), negative integer
// (fits signed 64 bits), or "float" (anything else, kept with its source text).
//
// Writer: compact (no whitespace) or indented (two spaces per level, "key": value) output
// in the order the caller writes keys. Texts escape only the double quote, the backslash and
// the control characters below U+0020; everything else goes out as its UTF-8 bytes. A text
// that is not valid UTF-8 makes the writer fail (a Json CoreError from finish()); nothing
// here throws.
//
// Memory: a value of no text or children takes 24 bytes; the whole tree of a parsed text
// takes at most kTreeBytesPerTextByte times the text's length plus kTreeAllowance (texts
// that would need more are refused, see parse()), besides the library's own lexer buffer.
//
// Errors are CoreError values of kind Json whose wrapped text is the reader's message.
// Everything here is plain data: no state is shared, any thread may use its own objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quil::json {

inline constexpr std::size_t kMaxDepth = 128;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept = default;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value negative_integer(std::int64_t i);
  static Value floating(std::string source_text);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }

  bool as_bool() const { return type_ == Type::Bool && scalar_ != 0; }
  std::uint64_t as_unsigned() const { return type_ == Type::Unsigned ? scalar_ : 0; }
  std::int64_t as_negative() const { return type_ == Type::Negative ? static_cast<std::int64_t>(scalar_) : 0; }
  // String value, or the source text of a Float.
  const std::string& text() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  // Object members in the order received, repeated keys kept.
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // Texts and children live apart from the value itself, so that the many small values of a
  // large document (numbers, booleans, null) cost only this object (24 bytes).
  struct Heap;

 private:
  Heap& heap();

  Type type_ = Type::Null;
  std::uint64_t scalar_ = 0;  // Bool: 0/1; Unsigned; Negative as its two's complement bits
  std::unique_ptr<Heap> heap_;
};

struct Value::Heap {
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
};

// The memory a parsed tree may take, as a multiple of its text's length, beyond a fixed
// allowance for small texts: a text whose tree would take more is refused (Json "JSON text
// too dense: its tree would take more than N bytes") before that memory is taken. Records
// (objects of texts) stay far below; only long runs of tiny values ([0,0,0,...]) reach it.
inline constexpr std::size_t kTreeBytesPerTextByte = 8;
inline constexpr std::size_t kTreeAllowance = 256 * 1024;

// Parses one strict JSON text (see the contract above).
Result<Value> parse(std::string_view text);

// How a reader error names a value it did not expect, e.g. `string "abc"`, "integer `5`",
// "null", "map", "sequence".
std::string describe(const Value& v);

// A Json CoreError with the reader's message.
CoreError error(std::string message);
// "invalid type: <found>, expected <expected>"
CoreError invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
CoreError invalid_value(const Value& found, std::string_view expected);
CoreError missing_field(std::string_view key);
CoreError duplicate_field(std::string_view key);

// The reader's message inside a Json CoreError (its wrapped text).
std::string message_of(const CoreError& e);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends s as a JSON string literal. Returns false (appending nothing) when s is not UTF-8.
bool append_string(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Indented };
  explicit Writer(Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void unsigned_integer(std::uint64_t u);
  void signed_integer(std::int64_t i);
  void boolean(bool b);
  void null();
  // Marks the output failed with this message (first failure wins).
  void fail(std::string message);

  bool ok() const { return failure_.empty(); }
  // The text, or a Json error when a text was not UTF-8 or the caller failed it.
  Result<std::string> finish() &&;

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    bool empty;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string failure_;
};

}  // namespace quil::json
