// Table-driven record readers and writers on top of records/json.hpp.
//
// A record declares its table once:
//
//   template <> struct quil::json::RecordSchema<Device> {
//     static const Schema<Device>& get();   // {"struct Device", {required<&Device::id>("id"), ...}}
//   };
//
// and read<Device>(text) / write<Device>(record) follow these rules:
// - the value in the record's place must be an object, else "invalid type: <found>,
//   expected struct Device";
// - members are taken in the order received; keys match the table exactly (case-sensitive);
//   a key that occurs twice in the object is "duplicate field `k`" (known or not); a key
//   outside the table is skipped with its (well-formed) value;
// - when the object has ended, the first required key of the table that did not appear is
//   "missing field `k`"; a Defaulted key that did not appear keeps the value that the
//   record's default constructor gives it; an Optional key (member std::optional<X>) reads
//   null or absence as nullopt; null anywhere else is a type error;
// - value kinds: std::string (a string), bool (true/false only), std::uint64_t (an integer
//   without sign, fraction or exponent), std::uint8_t (same, at most 255, larger is
//   "invalid value"), std::int64_t (an integer in the signed 64-bit range), enumerations
//   (a string equal to one of the EnumTexts entries), std::vector<X> (an array, every element
//   read as X), nested records (their own schema);
// - no partial record is handed out: a failure returns only the error.
// Writing walks the same table: keys in table order, an absent optional left out with its
// key, never null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "records/json.hpp"

namespace quil::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  Status (*read)(const Value&, T&);
  bool (*present)(const T&);
  void (*write)(Writer&, const T&);
};

template <class T>
struct Schema {
  std::string_view expected;  // e.g. "struct Device"
  std::vector<FieldSpec<T>> fields;
};

// Specialise with `static const Schema<T>& get();`.
template <class T>
struct RecordSchema;

template <class E>
struct EnumEntry {
  std::string_view text;
  E value;
};

// Specialise with `static std::span<const EnumEntry<E>> get();` listing the texts in order.
template <class E>
struct EnumTexts;

// The reader and writer of one value kind. Specialised below for the basic kinds; a record
// with a schema, or an enumeration with EnumTexts, gets one automatically. A record with a
// reading rule of its own may specialise it directly.
template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasSchema = requires { RecordSchema<T>::get(); };
template <class E>
concept HasEnumTexts = std::is_enum_v<E> && requires { EnumTexts<E>::get(); };

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.text();
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (v.type() != Value::Type::Bool) return invalid_type(v, "a boolean");
    return v.as_bool();
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v) {
    if (v.type() == Value::Type::Unsigned) return v.as_unsigned();
    if (v.type() == Value::Type::Negative) return invalid_value(v, "u64");
    return invalid_type(v, "u64");
  }
  static void write(Writer& w, std::uint64_t u) { w.unsigned_integer(u); }
};

template <>
struct Codec<std::uint8_t> {
  static Result<std::uint8_t> read(const Value& v) {
    if (v.type() == Value::Type::Unsigned) {
      if (v.as_unsigned() > 255) return invalid_value(v, "u8");
      return static_cast<std::uint8_t>(v.as_unsigned());
    }
    if (v.type() == Value::Type::Negative) return invalid_value(v, "u8");
    return invalid_type(v, "u8");
  }
  static void write(Writer& w, std::uint8_t u) { w.unsigned_integer(u); }
};

template <>
struct Codec<std::int64_t> {
  static Result<std::int64_t> read(const Value& v) {
    if (v.type() == Value::Type::Negative) return v.as_negative();
    if (v.type() == Value::Type::Unsigned) {
      if (v.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(v, "i64");
      return static_cast<std::int64_t>(v.as_unsigned());
    }
    return invalid_type(v, "i64");
  }
  static void write(Writer& w, std::int64_t i) { w.signed_integer(i); }
};

template <class X>
struct Codec<std::optional<X>> {
  static Result<std::optional<X>> read(const Value& v) {
    if (v.is_null()) return std::optional<X>();
    auto r = Codec<X>::read(v);
    if (!r.ok()) return std::move(r).error();
    return std::optional<X>(std::move(r).value());
  }
  static void write(Writer& w, const std::optional<X>& o) {
    if (o) {
      Codec<X>::write(w, *o);
    } else {
      w.null();
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static Result<std::vector<X>> read(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<X> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      auto r = Codec<X>::read(item);
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static void write(Writer& w, const std::vector<X>& list) {
    w.begin_array();
    for (const X& x : list) Codec<X>::write(w, x);
    w.end_array();
  }
};

// "`a` or `b`", "one of `a`, `b`, `c`"
template <class E>
std::string accepted_texts() {
  auto entries = EnumTexts<E>::get();
  std::string out;
  if (entries.size() == 1) return "`" + std::string(entries[0].text) + "`";
  if (entries.size() == 2) {
    return "`" + std::string(entries[0].text) + "` or `" + std::string(entries[1].text) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(entries[i].text) + "`";
  }
  return out;
}

template <class E>
std::string_view enum_text(E value) {
  for (const auto& e : EnumTexts<E>::get()) {
    if (e.value == value) return e.text;
  }
  return {};
}

template <class E>
struct Codec<E, std::enable_if_t<HasEnumTexts<E>>> {
  static Result<E> read(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "variant identifier");
    for (const auto& e : EnumTexts<E>::get()) {
      if (e.text == v.text()) return e.value;
    }
    std::string shown;
    append_string(shown, v.text());
    // Shown between backticks as received (the quotes of the literal are dropped).
    return error("unknown variant `" + shown.substr(1, shown.size() - 2) + "`, expected " + accepted_texts<E>());
  }
  static void write(Writer& w, E value) { w.string(enum_text(value)); }
};

// Reads the members of an object into a record by its table (the object check is done).
template <class T>
Result<T> read_members(const Value& v, const Schema<T>& schema) {
  T out{};
  std::vector<bool> seen(schema.fields.size(), false);
  std::unordered_set<std::string_view> seen_other;
  for (const auto& [key, value] : v.members()) {
    bool known = false;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const FieldSpec<T>& f = schema.fields[i];
      if (f.key != key) continue;
      known = true;
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      Status st = f.read(value, out);
      if (!st.ok()) return std::move(st).error();
      break;
    }
    if (!known && !seen_other.insert(key).second) return duplicate_field(key);
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (!seen[i] && schema.fields[i].presence == Presence::Required) return missing_field(schema.fields[i].key);
  }
  return out;
}

template <class T>
Result<T> read_record(const Value& v, const Schema<T>& schema) {
  if (!v.is_object()) return invalid_type(v, schema.expected);
  return read_members(v, schema);
}

template <class T>
void write_record(Writer& w, const T& record, const Schema<T>& schema) {
  w.begin_object();
  for (const FieldSpec<T>& f : schema.fields) {
    if (!f.present(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
  w.end_object();
}

template <class T>
struct Codec<T, std::enable_if_t<HasSchema<T>>> {
  static Result<T> read(const Value& v) { return read_record(v, RecordSchema<T>::get()); }
  static void write(Writer& w, const T& record) { write_record(w, record, RecordSchema<T>::get()); }
};

namespace detail {
template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};
template <class>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <auto M>
FieldSpec<typename MemberTraits<decltype(M)>::Class> make_field(std::string_view key, Presence presence) {
  using C = typename MemberTraits<decltype(M)>::Class;
  using Mt = typename MemberTraits<decltype(M)>::Type;
  FieldSpec<C> f;
  f.key = key;
  f.presence = presence;
  f.read = [](const Value& v, C& out) -> Status {
    auto r = Codec<Mt>::read(v);
    if (!r.ok()) return std::move(r).error();
    out.*M = std::move(r).value();
    return {};
  };
  if constexpr (IsOptional<Mt>::value) {
    f.present = [](const C& c) { return (c.*M).has_value(); };
    f.write = [](Writer& w, const C& c) { Codec<typename Mt::value_type>::write(w, *(c.*M)); };
  } else {
    f.present = [](const C&) { return true; };
    f.write = [](Writer& w, const C& c) { Codec<Mt>::write(w, c.*M); };
  }
  return f;
}
}  // namespace detail

// A key that must appear.
template <auto M>
auto required(std::string_view key) {
  return detail::make_field<M>(key, Presence::Required);
}
// A std::optional member: null or a missing key read as absent; absent is not written.
template <auto M>
auto optional(std::string_view key) {
  static_assert(detail::IsOptional<typename detail::MemberTraits<decltype(M)>::Type>::value,
                "optional fields are std::optional members");
  return detail::make_field<M>(key, Presence::Optional);
}
// A key that may be missing (the member keeps its default); null is still an error.
template <auto M>
auto defaulted(std::string_view key) {
  return detail::make_field<M>(key, Presence::Defaulted);
}

// One strict JSON text into T.
template <class T>
Result<T> read(std::string_view text) {
  auto v = parse(text);
  if (!v.ok()) return std::move(v).error();
  return Codec<T>::read(v.value());
}

// T as compact JSON.
template <class T>
Result<std::string> write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return std::move(w).finish();
}

// T as indented JSON (two spaces, "key": value, no final line feed).
template <class T>
Result<std::string> write_indented(const T& value) {
  Writer w(Writer::Style::Indented);
  Codec<T>::write(w, value);
  return std::move(w).finish();
}

}  // namespace quil::json
