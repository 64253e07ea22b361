#include "host/bridge.hpp"

#include <atomic>

#include "records/json.hpp"

namespace quil::desktop {

namespace {

const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.members())
    if (k == key) return &v;
  return nullptr;
}

void write_value(std::string& out, const json::Value& v) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::Null: out += "null"; break;
    case T::Bool: out += v.as_bool() ? "true" : "false"; break;
    case T::Unsigned: out += std::to_string(v.as_unsigned()); break;
    case T::Negative: out += std::to_string(v.as_negative()); break;
    case T::Float: out += v.text(); break;
    case T::String: json::append_string(out, v.text()); break;
    case T::Array: {
      out += '[';
      bool first = true;
      for (const auto& i : v.items()) {
        if (!first) out += ',';
        first = false;
        write_value(out, i);
      }
      out += ']';
      break;
    }
    case T::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members()) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, k);
        out += ':';
        write_value(out, m);
      }
      out += '}';
      break;
    }
  }
}

// The plug-in argument rules: the same wording as the router's for the same faults.
struct Args {
  std::optional<json::Value> value;
  std::string error;
};

Args plugin_args(const std::string& name, const InvokePayload& payload) {
  Args a;
  const auto* text = std::get_if<std::string>(&payload.body);
  if (!text) {
    a.error = "invalid args for command `" + name + "`: the IPC call used a bytes payload";
    return a;
  }
  auto parsed = json::parse(text->empty() ? std::string_view("{}") : std::string_view(*text));
  if (!parsed.ok() || !parsed->is_object()) {
    a.error = "invalid args for command `" + name + "`: expected a JSON object";
    return a;
  }
  a.value = std::move(*parsed);
  return a;
}

std::string missing(const std::string& name, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + name + "`: command " + name +
         " missing required key " + std::string(key);
}

std::string wrong(const std::string& name, std::string_view key, const json::Value& v, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + name + "`: invalid type: " + json::describe(v) +
         ", expected " + std::string(expected);
}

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
               AppInfo info)
    : router_(std::move(router)), events_(std::move(events)), table_(std::move(table)), info_(std::move(info)) {}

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

  if (plugin == "app") {
    if (command == "name") return respond(true, json_string(info_.name));
    if (command == "version") return respond(true, json_string(info_.version));
    if (command == "identifier") return respond(true, json_string(info_.identifier));
  }
  if (plugin == "event" && events_) {
    Args args = plugin_args(name, payload);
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
  fail("Command " + name + " is not available in this program");
}

}  // namespace quil::desktop
