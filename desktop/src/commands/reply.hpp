// Reply: what one command call answers, before the router hands it to the page.
//
// Contract
// - ok: `text` is the result as compact JSON text ("null" for a command without a value).
// - failed: `text` is the message itself (a French text of the command, a core error's
//   display text, or the argument-decoding text); the router turns it into a JSON string.
// - written(): a payload writer's result; a writer that refused (a path that is not UTF-8)
//   becomes the failure "JSON error: {writer's message}".
#pragma once

#include <string>
#include <utility>

#include "util/error.hpp"

namespace quil::desktop::commands {

struct Reply {
  bool ok = true;
  std::string text = "null";

  static Reply null() { return Reply{true, "null"}; }
  static Reply json(std::string json_text) { return Reply{true, std::move(json_text)}; }
  static Reply failure(std::string message) { return Reply{false, std::move(message)}; }
  static Reply from(const CoreError& error) { return failure(error.display()); }
  static Reply from(const Status& status) { return status.ok() ? null() : from(status.error()); }
  static Reply written(Result<std::string> json_text);
};

// A message as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view message);

}  // namespace quil::desktop::commands
