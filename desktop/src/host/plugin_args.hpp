// The argument rules of the framework's own commands: a JSON object, keys checked with the
// same wording as the router's for the same faults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/dispatch.hpp"
#include "records/json.hpp"

namespace quil::desktop::plugin {

struct Args {
  std::optional<json::Value> value;  // an object
  std::string error;                 // when there is none
};

// The call's arguments: a JSON object (an empty text counts as {}), never raw bytes.
Args parse_args(const std::string& name, const InvokePayload& payload);

const json::Value* member(const json::Value& obj, std::string_view key);

// "invalid args `key` for command `name`: command name missing required key key"
std::string missing(const std::string& name, std::string_view key);
// "invalid args `key` for command `name`: invalid type: <what v is>, expected <expected>"
std::string wrong(const std::string& name, std::string_view key, const json::Value& v, std::string_view expected);

// v as compact JSON.
void write_value(std::string& out, const json::Value& v);

}  // namespace quil::desktop::plugin
