#include "host/bridge.hpp"

#include <atomic>

#include "host/core_plugins.hpp"
#include "host/plugin_args.hpp"
#include "records/json.hpp"

namespace quil::desktop {

namespace {
using plugin::member;
using plugin::missing;
using plugin::wrong;
using plugin::write_value;
}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  if (json::append_string(out, text)) return out;
  // Not UTF-8: replace each bad byte so the message still reaches the page.
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    if (i + n <= text.size() && json::valid_utf8(text.substr(i, n))) {
      clean.append(text.substr(i, n));
      i += n - 1;
    } else {
      clean += "\xEF\xBF\xBD";
    }
  }
  out.clear();
  json::append_string(out, clean);
  return out;
}

Bridge::Bridge(std::shared_ptr<CommandDispatcher> router, std::shared_ptr<EventHub> events, AccessTable table,
               AppInfo info, std::shared_ptr<HostWindow> window)
    : router_(std::move(router)),
      events_(std::move(events)),
      table_(std::move(table)),
      core_(std::make_unique<CorePlugins>(std::move(info), std::move(window), events_)) {}

Bridge::~Bridge() = default;

void Bridge::call(const Caller& caller, std::string name, InvokePayload payload, InvokeResponder respond) {
  // Exactly one answer whatever the callee does.
  auto once = std::make_shared<std::atomic<bool>>(false);
  InvokeResponder answer = [once, respond = std::move(respond)](bool ok, std::string json) {
    if (once->exchange(true)) return;
    if (respond) respond(ok, std::move(json));
  };

  if (caller.origin != CallOrigin::Local) {
    answer(false, json_string(not_allowed_message(name)));
    return;
  }
  constexpr std::string_view kPrefix = "plugin:";
  if (name.compare(0, kPrefix.size(), kPrefix) == 0) {
    auto bar = name.find('|', kPrefix.size());
    if (!table_.allows(name, caller.window_label, caller.origin) || bar == std::string::npos) {
      answer(false, json_string(not_allowed_message(name)));
      return;
    }
    std::string plugin = name.substr(kPrefix.size(), bar - kPrefix.size());
    std::string command = name.substr(bar + 1);
    run_plugin(caller, name, plugin, command, payload, answer);
    return;
  }
  if (!router_) {
    answer(false, json_string(not_found_message(name)));
    return;
  }
  router_->dispatch(std::move(name), std::move(payload), std::move(answer));
}

void Bridge::run_plugin(const Caller& caller, const std::string& name, const std::string& plugin,
                        const std::string& command, const InvokePayload& payload, const InvokeResponder& respond) {
  auto fail = [&](const std::string& text) { respond(false, json_string(text)); };

  if (plugin == "event" && events_) {
    plugin::Args args = plugin::parse_args(name, payload);
    if (!args.value) return fail(args.error);
    const json::Value& obj = *args.value;
    const json::Value* ev = member(obj, "event");
    if (!ev) return fail(missing(name, "event"));
    if (!ev->is_string()) return fail(wrong(name, "event", *ev, "a string"));
    if (!EventHub::valid_event_name(ev->text()))
      return fail("invalid args `event` for command `" + name +
                  "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");

    if (command == "listen" || command == "unlisten") {
      const char* key = command == "listen" ? "handler" : "eventId";
      const json::Value* h = member(obj, key);
      if (!h) return fail(missing(name, key));
      if (h->type() != json::Value::Type::Unsigned) return fail(wrong(name, key, *h, "u32"));
      bool ok = command == "listen" ? events_->listen(caller.page, ev->text(), h->as_unsigned())
                                    : events_->unlisten(caller.page, ev->text(), h->as_unsigned());
      if (!ok) return fail("the calling page is no longer open");
      return respond(true, command == "listen" ? std::to_string(h->as_unsigned()) : std::string("null"));
    }
    if (command == "emit" || command == "emit_to") {
      std::string payload_text = "null";
      if (const json::Value* p = member(obj, "payload")) {
        payload_text.clear();
        write_value(payload_text, *p);
      }
      events_->emit(ev->text(), std::move(payload_text));
      return respond(true, "null");
    }
  }
  if (core_->run(caller, name, plugin, command, payload, respond)) return;
  fail(not_found_message(name));
}

}  // namespace quil::desktop
