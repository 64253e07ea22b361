/*
 * Keeps the table of open pages, each with a sink and its handler ids by event name, and sends an
 * emitted event to the pages that listen for it. A page must be added before it can listen; once
 * it is removed, listen and unlisten return false for its id. The methods that touch the table do
 * so under mu_.
 */
#include "host/events.hpp"

#include "records/json.hpp"

namespace quil::desktop {

std::uint64_t EventHub::add_page(Sink sink) {
  std::lock_guard l(mu_);
  std::uint64_t id = next_page_++;
  pages_.emplace(id, Page{std::move(sink), {}});
  return id;
}

void EventHub::remove_page(std::uint64_t page) {
  Sink dropped;
  {
    std::lock_guard l(mu_);
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    dropped = std::move(it->second.sink);
    pages_.erase(it);
  }
  // The sink (and whatever it holds) goes outside the lock.
}

bool EventHub::has_page(std::uint64_t page) const {
  std::lock_guard l(mu_);
  return pages_.count(page) != 0;
}

bool EventHub::listen(std::uint64_t page, const std::string& event, std::uint64_t handler) {
  std::lock_guard l(mu_);
  auto it = pages_.find(page);
  if (it == pages_.end()) return false;
  it->second.handlers[event].insert(handler);
  return true;
}

// False means that the page is unknown; a handler that was not registered still gives true.
bool EventHub::unlisten(std::uint64_t page, const std::string& event, std::uint64_t handler) {
  std::lock_guard l(mu_);
  auto it = pages_.find(page);
  if (it == pages_.end()) return false;
  auto h = it->second.handlers.find(event);
  if (h != it->second.handlers.end()) {
    h->second.erase(handler);
    // Drops the event's entry with its last handler, so names no longer listened to do not pile
    // up.
    if (h->second.empty()) it->second.handlers.erase(h);
  }
  return true;
}

bool EventHub::valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventHub::emit(std::string_view event, std::string payload_json) {
  std::lock_guard l(mu_);
  // The id is used up even if no page listens, so the ids a page sees can have gaps.
  std::uint64_t id = next_event_++;
  std::string head;
  bool head_made = false;
  for (auto& [page_id, page] : pages_) {
    auto h = page.handlers.find(event);
    if (h == page.handlers.end() || h->second.empty()) continue;
    // The shared start is built once, at the first listening page; only the handler list differs:
    // {"event":"a","id":1,"payload":null,"handlers":[3,7]}. The payload goes in unchecked, so it
    // must already be JSON.
    if (!head_made) {
      head = "{\"event\":";
      if (!json::append_string(head, event)) return;
      head += ",\"id\":" + std::to_string(id) + ",\"payload\":";
      head += payload_json.empty() ? std::string("null") : payload_json;
      head += ",\"handlers\":[";
      head_made = true;
    }
    std::string msg = head;
    bool first = true;
    for (auto handler : h->second) {
      if (!first) msg += ',';
      first = false;
      msg += std::to_string(handler);
    }
    msg += "]}";
    if (page.sink) page.sink(std::move(msg));
  }
}

}  // namespace quil::desktop
