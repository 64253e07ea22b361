// EventHub: the event side of the IPC protocol, shared by both hosts. It is the EventEmitter
// that the application handle carries.
//
// Contract
// - A host registers each page (one document in a web view, one browser tab of the
//   development host) with a Sink, and removes it when the document goes. A sink takes one
//   delivery message and must not block: it queues the message for the page's own thread.
// - Pages subscribe through the event plug-in ("plugin:event|listen"): listen(page, event,
//   handler) records the page's handler id for that event name and answers it as the event
//   id; unlisten(page, event, id) drops it.
// - emit(event, payload_json), from any thread: for every page with at least one handler for
//   the name, one delivery message, the compact JSON object
//     {"event":NAME,"id":N,"payload":PAYLOAD,"handlers":[ids...]}
//   where N counts emits from 1 and PAYLOAD is the caller's JSON text as it is. Sinks are
//   called under the hub's lock, so every page receives its messages in emit order.
//   An event no page listens to is dropped. emit never throws and never blocks on a page.
// - Event names: 1 to 255 characters of ASCII letters, digits, "-", "/", ":" and "_".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace quil::desktop {

class EventHub : public EventEmitter {
 public:
  using Sink = std::function<void(std::string message_json)>;

  std::uint64_t add_page(Sink sink);
  void remove_page(std::uint64_t page);
  bool has_page(std::uint64_t page) const;

  // False when the page is gone.
  bool listen(std::uint64_t page, const std::string& event, std::uint64_t handler);
  bool unlisten(std::uint64_t page, const std::string& event, std::uint64_t handler);

  void emit(std::string_view event, std::string payload_json) override;

  static bool valid_event_name(std::string_view name);

 private:
  struct Page {
    Sink sink;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> handlers;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Page> pages_;
  std::uint64_t next_page_ = 1;
  std::uint64_t next_event_ = 1;
};

}  // namespace quil::desktop
