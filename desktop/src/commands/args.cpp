/*
 * Decodes one call's payload into typed command arguments. The constructor stores one of three
 * outcomes: a parsed value, a parse error or a bytes mark. Accessors look their key up through
 * member(), required ones also through the macro below, then check the JSON kind before
 * converting. Nothing is written after construction, so the order in which keys are read does not
 * matter.
 */
#include "commands/args.hpp"

#include <limits>

namespace quil::desktop::commands {

namespace {

// Shared by both failures of policy(), so it has to list the same spellings that policy() compares
// against.
constexpr std::string_view kPolicyTexts = "one of `always`, `ownDevices`, `ask`";

}  // namespace

// A parse failure is kept rather than reported here; it surfaces from the first accessor called,
// under that accessor's key.
CallArgs::CallArgs(std::string command, const InvokePayload& payload) : command_(std::move(command)) {
  if (const auto* text = std::get_if<std::string>(&payload.body)) {
    auto parsed = json::parse(*text);
    if (parsed.ok())
      root_ = std::move(parsed).value();
    else
      parse_error_ = json::message_of(parsed.error());
  } else {
    bytes_ = true;
  }
}

ArgError CallArgs::invalid(std::string_view key, std::string_view reason) const {
  std::string t = "invalid args `";
  t += key;
  t += "` for command `";
  t += command_;
  t += "`: ";
  t += reason;
  return ArgError{std::move(t)};
}

std::variant<const json::Value*, ArgError> CallArgs::member(std::string_view key) const {
  // Both payload failures come before the lookup: root_ was never filled in these cases, and
  // reading it would hide the real reason.
  if (bytes_) {
    return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  if (parse_error_) return invalid(key, *parse_error_);
  if (!root_.is_object()) return static_cast<const json::Value*>(nullptr);
  // The pointer refers into root_, so it must not outlive this object.
  for (const auto& [k, v] : root_.members())
    if (k == key) return &v;
  return static_cast<const json::Value*>(nullptr);
}

namespace {

// The member for a required argument, or the failure.
std::variant<const json::Value*, ArgError> required(const CallArgs& args,
                                                    const std::variant<const json::Value*, ArgError>& m,
                                                    std::string_view key) {
  if (const auto* e = std::get_if<ArgError>(&m)) return *e;
  const json::Value* v = std::get<const json::Value*>(m);
  // Only an absent key is missing. A JSON null is a present member, passes here and is refused by
  // the caller's kind check.
  if (!v) return args.invalid(key, "command " + args.command() + " missing required key " + std::string(key));
  return v;
}

std::string reason_of(const CoreError& e) { return json::message_of(e); }

}  // namespace

// Declares `var` in the calling accessor and returns from that accessor on failure, so it works
// only inside CallArgs members that return an Arg. The inner braces confine the temporaries while
// `var` stays visible.
#define QUIL_TAKE_REQUIRED(var, key)                              \
  const json::Value* var = nullptr;                               \
  {                                                               \
    auto quil_m_ = required(*this, member(key), key);       \
    if (auto* quil_e_ = std::get_if<ArgError>(&quil_m_)) return *quil_e_; \
    var = std::get<const json::Value*>(quil_m_);                  \
  }

Arg<std::string> CallArgs::text(std::string_view key) const {
  QUIL_TAKE_REQUIRED(v, key);
  if (!v->is_string()) return invalid(key, reason_of(json::invalid_type(*v, "a string")));
  return v->text();
}

Arg<std::optional<std::string>> CallArgs::optional_text(std::string_view key) const {
  auto m = member(key);
  if (auto* e = std::get_if<ArgError>(&m)) return *e;
  const json::Value* v = std::get<const json::Value*>(m);
  // Absence is a valid answer here, which is why the macro is not used; payload failures still
  // come back as errors.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, reason_of(json::invalid_type(*v, "a string")));
  return std::optional<std::string>(v->text());
}

Arg<bool> CallArgs::flag(std::string_view key) const {
  QUIL_TAKE_REQUIRED(v, key);
  if (v->type() != json::Value::Type::Bool) return invalid(key, reason_of(json::invalid_type(*v, "a boolean")));
  return v->as_bool();
}

Arg<std::uint32_t> CallArgs::count(std::string_view key) const {
  QUIL_TAKE_REQUIRED(v, key);
  switch (v->type()) {
    case json::Value::Type::Unsigned:
      // The range is checked before the cast, which would otherwise wrap: 4294967295 passes, while
      // 4294967296 would become 0.
      if (v->as_unsigned() > std::numeric_limits<std::uint32_t>::max())
        return invalid(key, reason_of(json::invalid_value(*v, "u32")));
      return static_cast<std::uint32_t>(v->as_unsigned());
    case json::Value::Type::Negative:
      return invalid(key, reason_of(json::invalid_value(*v, "u32")));
    default:
      return invalid(key, reason_of(json::invalid_type(*v, "u32")));
  }
}

Arg<std::vector<std::string>> CallArgs::texts(std::string_view key) const {
  QUIL_TAKE_REQUIRED(v, key);
  if (!v->is_array()) return invalid(key, reason_of(json::invalid_type(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const auto& item : v->items()) {
    // One wrong item fails the whole list; the reason describes the item, but the key is the
    // list's. An empty array gives an empty list.
    if (!item.is_string()) return invalid(key, reason_of(json::invalid_type(item, "a string")));
    out.push_back(item.text());
  }
  return out;
}

Arg<std::filesystem::path> CallArgs::path(std::string_view key) const {
  auto t = text(key);
  if (auto* e = std::get_if<ArgError>(&t)) return *e;
  return std::filesystem::path(std::get<std::string>(std::move(t)));
}

Arg<std::vector<std::filesystem::path>> CallArgs::paths(std::string_view key) const {
  auto t = texts(key);
  if (auto* e = std::get_if<ArgError>(&t)) return *e;
  std::vector<std::filesystem::path> out;
  // The strings belong to the local result, so they can be moved out.
  for (auto& s : std::get<std::vector<std::string>>(t)) out.emplace_back(std::move(s));
  return out;
}

Arg<client::AcceptPolicy> CallArgs::policy(std::string_view key) const {
  QUIL_TAKE_REQUIRED(v, key);
  if (!v->is_string()) return invalid(key, reason_of(json::invalid_type(*v, kPolicyTexts)));
  const std::string& s = v->text();
  // The match is exact and case-sensitive: "Ask" falls through to the unknown variant failure.
  if (s == "always") return client::AcceptPolicy::Always;
  if (s == "ownDevices") return client::AcceptPolicy::OwnDevices;
  if (s == "ask") return client::AcceptPolicy::Ask;
  return invalid(key, "unknown variant `" + s + "`, expected " + std::string(kPolicyTexts));
}

}  // namespace quil::desktop::commands
