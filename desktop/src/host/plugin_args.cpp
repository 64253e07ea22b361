/*
 * Turns a command's payload into a JSON object and words the errors for arguments that do not fit.
 * parse_args yields either the object or an error text, member looks a key up in such an object,
 * and missing and wrong phrase the two faults a key can have. write_value goes the other way, from
 * a parsed value back to text.
 */
#include "host/plugin_args.hpp"

namespace quil::desktop::plugin {

// A key that is present with the value null gives a pointer to a Null value, while nullptr means
// absent or not an object. The pointer refers into obj, so obj must outlive its use.
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.members())
    if (k == key) return &v;
  return nullptr;
}

// Appends to out without clearing it, which lets the recursion build nested values in one string.
// The recursion is as deep as the value is nested.
void write_value(std::string& out, const json::Value& v) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::Null: out += "null"; break;
    case T::Bool: out += v.as_bool() ? "true" : "false"; break;
    case T::Unsigned: out += std::to_string(v.as_unsigned()); break;
    case T::Negative: out += std::to_string(v.as_negative()); break;
    // The number's stored text is written directly, so no conversion through double can change its
    // digits.
    case T::Float: out += v.text(); break;
    case T::String: json::append_string(out, v.text()); break;
    case T::Array: {
      out += '[';
      bool first = true;
      for (const auto& i : v.items()) {
        if (!first) out += ',';
        first = false;
        write_value(out, i);
      }
      out += ']';
      break;
    }
    case T::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members()) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, k);
        out += ':';
        write_value(out, m);
      }
      out += '}';
      break;
    }
  }
}

Args parse_args(const std::string& name, const InvokePayload& payload) {
  Args a;
  const auto* text = std::get_if<std::string>(&payload.body);
  if (!text) {
    a.error = "invalid args for command `" + name + "`: the IPC call used a bytes payload";
    return a;
  }
  auto parsed = json::parse(text->empty() ? std::string_view("{}") : std::string_view(*text));
  // Valid JSON of another kind, such as [] or null, is refused with the same text as a syntax
  // error.
  if (!parsed.ok() || !parsed->is_object()) {
    a.error = "invalid args for command `" + name + "`: expected a JSON object";
    return a;
  }
  a.value = std::move(*parsed);
  return a;
}

std::string missing(const std::string& name, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + name + "`: command " + name +
         " missing required key " + std::string(key);
}

std::string wrong(const std::string& name, std::string_view key, const json::Value& v, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + name + "`: invalid type: " + json::describe(v) +
         ", expected " + std::string(expected);
}

}  // namespace quil::desktop::plugin
