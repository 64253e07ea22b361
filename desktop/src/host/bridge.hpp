// Bridge: the call side of the IPC protocol, shared by both hosts. Every call from a page
// goes through it: the origin check, the access table, the plug-ins, and the router.
//
// Contract
// - call(caller, name, payload, respond): respond is called exactly once, from any thread
//   (a host hops back to its own thread to answer the page): ok with the result as JSON text,
//   or not ok with the error as a JSON string.
//   1. A caller whose origin is not the embedded front end reaches nothing: every name is
//      refused with "Command {name} not allowed by ACL".
//   2. "plugin:{plugin}|{command}" must be allowed by the access table for the caller's
//      window, else "Command {name} not allowed by ACL". An allowed one runs its plug-in:
//      event (listen, unlisten, emit, emit_to), app (name, version, identifier); an allowed
//      command this program does not carry answers
//      "Command {name} is not available in this program".
//   3. Every other name goes to the router as it is; the router answers it (also
//      "Command {name} not found" for a name it does not know).
// - plugin:event|listen {event, target, handler}: the handler id (an unsigned integer from
//   the page) is recorded for the caller's page; answers it as the event id.
//   plugin:event|unlisten {event, eventId}: answers null. plugin:event|emit and emit_to
//   {event, payload}: emits to every listening page, answers null.
// - Never blocks, never throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/access.hpp"
#include "host/dispatch.hpp"
#include "host/events.hpp"

namespace quil::desktop {

struct Caller {
  std::string window_label;  // "main"
  CallOrigin origin = CallOrigin::Remote;
  std::uint64_t page = 0;  // the EventHub page of the calling document
};

struct AppInfo {
  std::string name;        // "Quillbarrow"
  std::string version;     // "0.3.0"
  std::string identifier;  // "fr.vemo.quillbarrow"
};

class Bridge {
 public:
  Bridge(std::shared_ptr<CommandDispatcher> router, std::shared_ptr<EventHub> events, AccessTable table,
         AppInfo info);

  void call(const Caller& caller, std::string name, InvokePayload payload, InvokeResponder respond);

  const std::shared_ptr<EventHub>& events() const { return events_; }

 private:
  void run_plugin(const Caller& caller, const std::string& name, const std::string& plugin,
                  const std::string& command, const InvokePayload& payload, const InvokeResponder& respond);

  std::shared_ptr<CommandDispatcher> router_;
  std::shared_ptr<EventHub> events_;
  AccessTable table_;
  AppInfo info_;
};

// A JSON string literal of the text (invalid UTF-8 replaced by U+FFFD first).
std::string json_string(std::string_view text);

}  // namespace quil::desktop
