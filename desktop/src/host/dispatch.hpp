// The plain call interface between a host (the WebKitGTK window or the development host) and
// the command router.
//
// Contract
// - dispatch(name, payload, respond): one call from the page. The payload is what the page
//   sent: a JSON text, or raw bytes. respond is called exactly once, from any thread: ok with
//   the result as compact JSON text, or not ok with the error as JSON text (a JSON string).
// - dispatch never blocks on the page and never throws; a host may call it from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace quil::desktop {

struct InvokePayload {
  std::variant<std::string, std::vector<std::uint8_t>> body;
};

using InvokeResponder = std::function<void(bool ok, std::string json)>;

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) = 0;
};

}  // namespace quil::desktop
