// Taking a command's arguments out of the page's payload.
//
// Contract
// - CallArgs wraps one call's payload (a JSON text or raw bytes) and the command name. The
//   JSON text is parsed once, by the strict reader; members of an object are looked up by
//   their exact key (the first one when a key repeats). A payload that is JSON but not an
//   object has no members.
// - Every accessor gives the value or the one failure text the page receives:
//     "invalid args `{key}` for command `{command}`: {reason}"
//   with the reason
//     - raw bytes: "command {command} expected a value for key {key} but the IPC call used a
//       bytes payload";
//     - a text that is not JSON: the reader's message;
//     - a missing member (not optional): "command {command} missing required key {key}";
//     - a member of the wrong kind or out of range: the JSON reader's description, e.g.
//       "invalid type: string \"true\", expected a boolean",
//       "invalid value: integer `-5`, expected u32",
//       "unknown variant `x`, expected one of `always`, `ownDevices`, `ask`".
// - Argument kinds: text (a string), optional text (a string; null or missing give none),
//   flag (true/false), count (integer 0..4294967295), list of texts (array of strings), path
//   (a string, as the path's bytes), list of paths, policy ("always", "ownDevices", "ask").
// - Plain data: nothing is shared, any thread may use its own CallArgs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "host/dispatch.hpp"
#include "records/json.hpp"

namespace quil::desktop::commands {

struct ArgError {
  std::string text;
};

template <class T>
using Arg = std::variant<T, ArgError>;

class CallArgs {
 public:
  CallArgs(std::string command, const InvokePayload& payload);

  const std::string& command() const { return command_; }

  Arg<std::string> text(std::string_view key) const;
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  Arg<bool> flag(std::string_view key) const;
  Arg<std::uint32_t> count(std::string_view key) const;
  Arg<std::vector<std::string>> texts(std::string_view key) const;
  Arg<std::filesystem::path> path(std::string_view key) const;
  Arg<std::vector<std::filesystem::path>> paths(std::string_view key) const;
  Arg<client::AcceptPolicy> policy(std::string_view key) const;

  // The invalid-args text for a key and a reason.
  ArgError invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member, nullptr when absent; an ArgError when the payload cannot have members.
  std::variant<const json::Value*, ArgError> member(std::string_view key) const;

  std::string command_;
  bool bytes_ = false;
  std::optional<std::string> parse_error_;
  json::Value root_;
};

// Argument descriptions for the command table: each names its key and the value kind.
struct Text {
  using type = std::string;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.text(key); }
};
struct OptionalText {
  using type = std::optional<std::string>;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.optional_text(key); }
};
struct Flag {
  using type = bool;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.flag(key); }
};
struct Count {
  using type = std::uint32_t;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.count(key); }
};
struct Texts {
  using type = std::vector<std::string>;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.texts(key); }
};
struct PathArg {
  using type = std::filesystem::path;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.path(key); }
};
struct Paths {
  using type = std::vector<std::filesystem::path>;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.paths(key); }
};
struct Policy {
  using type = client::AcceptPolicy;
  std::string_view key;
  Arg<type> take(const CallArgs& a) const { return a.policy(key); }
};

}  // namespace quil::desktop::commands
