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
//      event (listen, unlisten, emit, emit_to) here; app, path, image, resources, window
//      and webview in CorePlugins (host/core_plugins.hpp, which reads the host's window).
//      An allowed command that no plug-in here carries (those of menu and tray, and the
//      ones only phones have) answers "Command {name} not found".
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
#include "host/caller.hpp"
#include "host/dispatch.hpp"
#include "host/events.hpp"
#include "host/host_window.hpp"

namespace quil::desktop {

class CorePlugins;

class Bridge {
 public:
  // window: the host's native window, or none (host/host_window.hpp).
  Bridge(std::shared_ptr<CommandDispatcher> router, std::shared_ptr<EventHub> events, AccessTable table,
         AppInfo info, std::shared_ptr<HostWindow> window = nullptr);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void call(const Caller& caller, std::string name, InvokePayload payload, InvokeResponder respond);

  const std::shared_ptr<EventHub>& events() const { return events_; }

 private:
  void run_plugin(const Caller& caller, const std::string& name, const std::string& plugin,
                  const std::string& command, const InvokePayload& payload, const InvokeResponder& respond);

  std::shared_ptr<CommandDispatcher> router_;
  std::shared_ptr<EventHub> events_;
  AccessTable table_;
  std::unique_ptr<CorePlugins> core_;
};

// A JSON string literal of the text (invalid UTF-8 replaced by U+FFFD first).
std::string json_string(std::string_view text);

}  // namespace quil::desktop
