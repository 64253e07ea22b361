/*
 * Holds both directions of the JSON layer. parse feeds nlohmann's SAX events to DomBuilder, which
 * places each value in a Value tree under a depth limit and a running byte budget and keeps one
 * message for a failure. Writer needs no tree: it appends text as its calls arrive, so they must
 * come in document order, and it holds the first failure until finish. append_string does the
 * quoting for Writer and for the error texts that describe builds, and it rests on valid_utf8.
 */
#include "records/json.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

namespace quil::json {

// A deep copy: the block holds the text, items and members, so copying it runs this constructor
// again for each child. A value without a block stays without one.
Value::Value(const Value& o) : type_(o.type_), scalar_(o.scalar_) {
  if (o.heap_) heap_ = std::make_unique<Heap>(*o.heap_);
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old content goes. A failed allocation leaves this value as
    // it was, and o may even be a child of the value assigned to.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

Value::Heap& Value::heap() {
  if (!heap_) heap_ = std::make_unique<Heap>();
  return *heap_;
}

namespace {
// Shared empties that the const accessors return for a value with no block, so reading does not
// allocate. The mutable items() and members() go through heap() and create the block.
const std::string kNoText;
const std::vector<Value> kNoItems;
const std::vector<Value::Member> kNoMembers;
}  // namespace

const std::string& Value::text() const { return heap_ ? heap_->text : kNoText; }
const std::vector<Value>& Value::items() const { return heap_ ? heap_->items : kNoItems; }
std::vector<Value>& Value::items() { return heap().items; }
const std::vector<Value::Member>& Value::members() const { return heap_ ? heap_->members : kNoMembers; }
std::vector<Value::Member>& Value::members() { return heap().members; }

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.scalar_ = b ? 1 : 0;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.type_ = Type::Unsigned;
  v.scalar_ = u;
  return v;
}
Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.type_ = Type::Negative;
  // The bits are kept as they are: -1 is stored as 0xFFFFFFFFFFFFFFFF, and only the type tells it
  // from the unsigned number with the same bits.
  v.scalar_ = static_cast<std::uint64_t>(i);
  return v;
}
Value Value::floating(std::string source_text) {
  Value v;
  v.type_ = Type::Float;
  // The number stays as its source text, so nothing is lost to rounding and describe can show it
  // as it was written.
  v.heap().text = std::move(source_text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  if (!s.empty()) v.heap().text = std::move(s);
  return v;
}
Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}
Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

namespace {

// Library messages may quote input bytes; keep the error text plain printable ASCII so
// that it can be shown and written anywhere.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      // Byte 0xC3 becomes the four characters \xc3; with the terminator that takes five of the
      // eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Line and column (1-based) of a byte offset, as a reader message reports them.
std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// What a heap block costs beyond its bytes (the allocator's header and rounding).
constexpr std::size_t kBlockOverhead = 16;

// Builds root_ from the parser's callbacks; one that returns false ends the parse with message_
// already set. stack_ points at the open containers, outermost first. Those pointers stay valid
// because elements are added only to the innermost container, so a vector holding an open child
// does not grow. The first pointer leads into this object, which must not be moved during a parse.
class DomBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DomBuilder(std::string_view text)
      : text_(text), budget_(kTreeAllowance + kTreeBytesPerTextByte * text.size()) {}

  bool null() override { return put(Value::null()); }
  bool boolean(bool val) override { return put(Value::boolean(val)); }
  bool number_integer(number_integer_t val) override {
    // Only texts with a minus sign arrive here.
    return put(Value::negative_integer(val));
  }
  bool number_unsigned(number_unsigned_t val) override { return put(Value::unsigned_integer(val)); }
  bool number_float(number_float_t, const string_t& s) override {
    if (!spend(sizeof(Value::Heap) + kBlockOverhead + text_cost(s.size()))) return false;
    return put(Value::floating(s));
  }
  bool string(string_t& val) override {
    if (!val.empty()) {
      // The text is copied to a block of its own size: the lexer's buffer may be far larger.
      if (!spend(sizeof(Value::Heap) + kBlockOverhead + text_cost(val.size()))) return false;
      std::string exact(val.data(), val.size());
      return put(Value::string(std::move(exact)));
    }
    return put(Value::string(std::string()));
  }
  bool binary(binary_t&) override {
    message_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::object()); }
  // Adds the member with a null value, which the next put or open replaces by way of slot().
  // Repeated keys are not merged: each stays as a member of its own, in source order.
  bool key(string_t& val) override {
    auto& members = stack_.back()->members();
    if (!grow(members, sizeof(Value::Member))) return false;
    if (!spend(text_cost(val.size()))) return false;
    members.emplace_back(std::string(val.data(), val.size()), Value());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!message_.empty()) return false;
    // nlohmann reports the position one past the offending byte.
    const std::size_t at = position > 0 ? position - 1 : 0;
    // Tested first: once the root is complete, an error can only come from what follows it, as in
    // "{} x".
    if (done_) {
      message_ = "trailing characters at " + position_of(text_, at);
    } else if (only_whitespace_from(at)) {
      message_ = "EOF while parsing a value at " + position_of(text_, text_.size());
    } else {
      std::string what = ex.what();
      // what() opens with a bracketed id such as [json.exception.parse_error.101]; it is cut off
      // to leave the plain message.
      const auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
      message_ = printable(what);
    }
    return false;
  }

  bool done() const { return done_; }
  Value take() { return std::move(root_); }
  const std::string& message() const { return message_; }

 private:
  bool only_whitespace_from(std::size_t at) const {
    for (std::size_t i = at; i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
  }

  // Heap bytes of a text beyond the value that holds it (short ones fit inside the string).
  static std::size_t text_cost(std::size_t n) { return n < 16 ? 0 : n + 1 + kBlockOverhead; }

  // Called before the allocation it pays for. spent_ never exceeds budget_, so the subtraction
  // cannot wrap, while adding bytes to spent_ first could overflow.
  bool spend(std::size_t bytes) {
    if (bytes > budget_ - spent_) {
      message_ = "JSON text too dense: its tree would take more than " + std::to_string(budget_) + " bytes";
      return false;
    }
    spent_ += bytes;
    return true;
  }

  // Room for one more element: a vector that must grow is charged for its new block before
  // it takes it (the old one goes, but both are held while the elements move over).
  template <typename Vec>
  bool grow(Vec& v, std::size_t element) {
    if (v.size() < v.capacity()) return true;
    // Capacity runs 0, 4, 8, 16. An array of five items is charged for 4 and then 8 elements, and
    // close gives back the 3 unused.
    const std::size_t next = v.capacity() == 0 ? 4 : v.capacity() * 2;
    // The first element also brings the container's block for its children.
    const std::size_t first = v.capacity() == 0 ? sizeof(Value::Heap) + kBlockOverhead : 0;
    if (!spend(first + next * element + kBlockOverhead)) return false;
    v.reserve(next);
    return true;
  }

  // Finds where the next value goes: the root, a new array element, or the member that key() has
  // just added. A null result means that the budget ran out and the message is set.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->is_array()) {
      if (!grow(top->items(), sizeof(Value))) return nullptr;
      top->items().emplace_back();
      return &top->items().back();
    }
    return &top->members().back().second;
  }

  bool put(Value v) {
    Value* s = slot();
    if (!s) return false;
    *s = std::move(v);
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Value v) {
    // Checked before slot(), so a container that is too deep takes no place in the tree. Scalars
    // inside the deepest container still pass, as put has no such check. The limit also bounds the
    // recursion with which a tree is copied or destroyed.
    if (stack_.size() >= kMaxDepth) {
      message_ = "recursion limit exceeded";
      return false;
    }
    Value* s = slot();
    if (!s) return false;
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    // The finished container gives back what its growth left unused (an empty one never
    // took anything).
    Value* top = stack_.back();
    // Sizes are read through a const view because the mutable accessors would create a block for
    // an empty container.
    const Value& view = *top;
    if (top->is_array()) {
      if (view.items().capacity() > view.items().size()) {
        release(view.items().capacity() - view.items().size(), sizeof(Value));
        // Shrinking may move the elements, which is harmless here: all children have closed, so
        // stack_ holds no pointer to them.
        top->items().shrink_to_fit();
      }
    } else if (view.members().capacity() > view.members().size()) {
      release(view.members().capacity() - view.members().size(), sizeof(Value::Member));
      top->members().shrink_to_fit();
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  void release(std::size_t unused, std::size_t element) {
    const std::size_t bytes = unused * element;
    spent_ -= std::min(spent_, bytes);
  }

  std::string_view text_;
  Value root_;
  std::vector<Value*> stack_;
  bool done_ = false;
  std::string message_;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

const char kHex[] = "0123456789abcdef";

}  // namespace

Result<Value> parse(std::string_view text) {
  // Must be checked here, since nlohmann's lexer skips a leading byte order mark without
  // complaint.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return error("byte order mark not allowed at line 1 column 1");
  }
  // The library's lexer takes a NUL byte for the end of the input, which would let
  // anything after it through unread. JSON has no place for a raw NUL, so it is refused
  // here, with the message the text would get without the NUL's special meaning.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The part before the NUL holds none itself, so this recurses only once. After "{}" the NUL
    // counts as trailing characters; after "[1," the part ends too early and the NUL is named, at
    // column 4; any other error in the part is returned as it is.
    auto prefix = parse(text.substr(0, nul));
    if (prefix.ok()) return error("trailing characters at " + position_of(text, nul));
    const std::string msg = message_of(prefix.error());
    if (msg.rfind("EOF while parsing", 0) != 0) return prefix;
    return error("invalid character NUL at " + position_of(text, nul));
  }
  DomBuilder builder(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Syntax errors go through parse_error without a throw; this catches the rest, such as a
    // failed allocation.
    return error(std::string("JSON reader failure: ") + printable(e.what()));
  }
  if (!ok || !builder.done()) {
    return error(builder.message().empty() ? std::string("invalid JSON") : builder.message());
  }
  return builder.take();
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Type::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Type::Negative: return "integer `" + std::to_string(v.as_negative()) + "`";
    case Value::Type::Float: return "floating point `" + v.text() + "`";
    case Value::Type::String: {
      std::string s;
      // Adds the quotes and escapes, so a line break in the value shows as \n and the message
      // stays on one line.
      append_string(s, v.text());
      return "string " + s;
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

CoreError error(std::string message) { return CoreError::json(std::move(message)); }

CoreError invalid_type(const Value& found, std::string_view expected) {
  return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

CoreError invalid_value(const Value& found, std::string_view expected) {
  return error("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

CoreError missing_field(std::string_view key) { return error("missing field `" + std::string(key) + "`"); }

CoreError duplicate_field(std::string_view key) { return error("duplicate field `" + std::string(key) + "`"); }

std::string message_of(const CoreError& e) {
  const Failure* f = e.cause();
  return f ? f->text : e.display();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms, and bytes above F4
    // because they would pass 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                            // surrogate
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool append_string(std::string& out, std::string_view s) {
  // Checked before anything is appended, so out is unchanged on false; Writer::string relies on
  // that when it adds its own empty quotes.
  if (!valid_utf8(s)) return false;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

Writer::Writer(Style style) : style_(style) { out_.reserve(128); }

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// Puts the comma and line break before an element. A value after a key needs neither, because
// key() has already come through here for the pair. In {"a":[1,2]} only the 2 finds its level not
// empty and gets a comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (style_ == Style::Indented) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
}

void Writer::end_object() {
  // The flag is read before the pop, and the pop comes before the indent, so that the closing
  // brace lines up with its opener's level. An empty object stays {} in both styles. Each end
  // needs a matching begin, as the stack is not checked.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Indented && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
}

void Writer::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Indented && !empty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  if (!append_string(out_, k)) fail("key contains invalid UTF-8");
  out_ += ':';
  if (style_ == Style::Indented) out_ += ' ';
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  if (!append_string(out_, s)) {
    fail("text contains invalid UTF-8");
    // Keeps the shape of the text after a failure; finish discards the text anyway.
    out_ += "\"\"";
  }
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void Writer::signed_integer(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::fail(std::string message) {
  // The first failure wins. An empty message would count as no failure.
  if (failure_.empty()) failure_ = std::move(message);
}

// Callable only on an rvalue because it moves the text or the message out, which ends the Writer's
// use. Every container must be closed by then; the nesting is not checked.
Result<std::string> Writer::finish() && {
  if (!failure_.empty()) return error(std::move(failure_));
  return std::move(out_);
}

}  // namespace quil::json
