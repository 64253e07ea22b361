/*
 * Turns the transfer client's events into what the user sees: history entries, notifications,
 * clipboard text and messages to the page. The sink hands an event to the dispatcher, together
 * with the client if that still exists. Incoming transfers are followed through the transfer map
 * in the shared state: a request or start writes the mapping to an entry, progress reads it, and a
 * decline, completion, text or failure removes it. Without a mapping, these later events leave the
 * history alone.
 */
#include "state/client_events.hpp"

#include <charconv>

#include "discovery/naming.hpp"
#include "discovery/utf8.hpp"
#include "relay/send_loops.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace quil::desktop {

namespace {

// A received name as the history and the notifications show it: bidirectional controls
// would let "facture\u202efdp.exe" pass for "facturexe.pdf".
std::string shown_name(std::string_view name) { return discovery::replace_bidi_controls(name); }

// The entry gets a fresh id of its own; the transfer id is stored beside it, so that a later start
// can find the entry even when no mapping is left.
HistoryEntry incoming_entry(std::string transfer_id, std::string name, std::string label, std::uint64_t size,
                            TransferStatus status, TransferMode mode) {
  HistoryEntry e;
  e.id = relay::new_uuid_v4();
  e.direction = TransferDirection::In;
  e.name = shown_name(name);
  e.device_name = std::move(label);
  e.size = size;
  e.bytes = 0;
  e.status = status;
  e.mode = mode;
  e.transfer_id = std::move(transfer_id);
  return e;
}

void on_request(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client,
                const CoreEvent::IncomingRequest& r) {
  std::string label = device_display_name(client, r.from_device_id);
  auto entry = incoming_entry(r.transfer_id, r.name, label, r.size, TransferStatus::Awaiting, r.mode);
  app.state->map_transfer(r.transfer_id, entry.id);
  push_history(app, std::move(entry));
  notify(app, label + " veut vous envoyer un fichier",
         shown_name(r.name) + " (" + size_text(r.size) + ") — ouvrez Quillbarrow pour accepter ou refuser");
  show_main_window(app);
}

void on_started(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client,
                const CoreEvent::IncomingStarted& s) {
  // The name is passed as shown because the history stores names with their controls already
  // replaced; the raw name of such a file would not match its failed entry.
  auto id = app.state->entry_of_started_transfer(s.transfer_id, shown_name(s.name), s.size);
  if (id) {
    // A failure removes the mapping, so an entry taken over after one needs it again; otherwise
    // progress and completion of the resumed transfer would find nothing to change.
    app.state->map_transfer(s.transfer_id, *id);
    change_and_emit(app, *id, [&](HistoryEntry& e) {
      e.name = shown_name(s.name);
      e.size = s.size;
      e.status = TransferStatus::Active;
      e.mode = s.mode;
      e.bytes = 0;
      e.error.reset();
    });
    return;
  }
  auto entry = incoming_entry(s.transfer_id, s.name, device_display_name(client, s.from_device_id), s.size,
                              TransferStatus::Active, s.mode);
  app.state->map_transfer(s.transfer_id, entry.id);
  push_history(app, std::move(entry));
}

// Taking the mapping out first makes a text count once: a repeat of the event, or one for an
// unmapped transfer, returns before touching the clipboard or notifying.
void on_text(const AppHandle& app, const CoreEvent::IncomingText& t) {
  auto id = app.state->unmap_transfer(t.transfer_id);
  if (!id) return;
  auto changed = change_and_emit(app, *id, [&](HistoryEntry& e) {
    e.status = TransferStatus::Done;
    e.bytes = e.size;
    e.text = t.text;
  });
  // The entry may have dropped out of the history by now; the text is still copied and announced,
  // with an empty label.
  const std::string label = changed ? changed->device_name : std::string();
  std::string title = (is_web_link(t.text) ? "Lien reçu de " : "Texte reçu de ") + label;
  std::string shown = first_code_points(t.text, 200);
  // The callback owns its handle and strings, so it stays valid even when it is called after this
  // function has returned.
  auto notify_with = [app, title = std::move(title), shown = std::move(shown)](bool copied) {
    if (!copied) log::warn(kStateLogTarget, "clipboard write failed", {{"error", "the clipboard refused the text"}});
    notify(app, title, copied ? shown + std::string(kClipboardSuffix) : shown);
  };
  if (!app.clipboard) {
    notify_with(false);
    return;
  }
  app.clipboard->write_text(t.text, std::move(notify_with));
}

}  // namespace

void on_client_event(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client, CoreEvent event) {
  emit_json(app, kQuilEvent, write_core_event(event));
  if (!app.state) return;

  if (const auto* r = event.get<CoreEvent::IncomingRequest>()) {
    on_request(app, client, *r);
  } else if (const auto* d = event.get<CoreEvent::IncomingDeclined>()) {
    if (auto id = app.state->unmap_transfer(d->transfer_id))
      change_and_emit(app, *id, [](HistoryEntry& e) { e.status = TransferStatus::Declined; });
  } else if (const auto* s = event.get<CoreEvent::IncomingStarted>()) {
    on_started(app, client, *s);
  } else if (const auto* p = event.get<CoreEvent::IncomingProgress>()) {
    // Bytes equal to the total mark the final report, which passes the throttle: 1000 of 1000
    // reaches the entry, while 999 of 1000 may be held back.
    if (auto id = app.state->entry_for_progress(p->transfer_id, p->bytes == p->total))
      change_and_emit(app, *id, [bytes = p->bytes](HistoryEntry& e) { e.bytes = bytes; });
  } else if (const auto* c = event.get<CoreEvent::IncomingCompleted>()) {
    auto id = app.state->unmap_transfer(c->transfer_id);
    if (!id) return;
    auto done = change_and_emit(app, *id, [&](HistoryEntry& e) {
      e.status = TransferStatus::Done;
      e.bytes = e.size;
      e.path = c->path;
    });
    if (done) notify(app, "Fichier reçu", done->name + " — de " + done->device_name);
  } else if (const auto* t = event.get<CoreEvent::IncomingText>()) {
    on_text(app, *t);
  } else if (const auto* f = event.get<CoreEvent::IncomingFailed>()) {
    if (auto id = app.state->unmap_transfer(f->transfer_id))
      change_and_emit(app, *id, [&](HistoryEntry& e) {
        e.status = TransferStatus::Failed;
        e.error = f->error;
      });
  } else if (event.is<CoreEvent::DevicesChanged>()) {
    if (!client) return;
    refresh_send_to_shortcuts(app, client->device_list());
    emit_devices(app, client->device_list());
  }
}

// Once the client is destroyed, lock() gives null: names then fall back to the unknown label, and
// a device change stops after its page event. A strong pointer here would keep the client alive as
// long as the sink exists.
EventSink client_event_sink(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client) {
  std::weak_ptr<client::CoreClient> weak = client;
  return [app, weak](CoreEvent e) { on_client_event(app, weak.lock(), std::move(e)); };
}

std::string device_display_name(const std::shared_ptr<client::CoreClient>& client, std::string_view device_id) {
  if (client) {
    for (const auto& d : client->device_list())
      if (d.id == device_id) return device_label(d);
  }
  return std::string(kUnknownDeviceLabel);
}

void notify(const AppHandle& app, std::string title, std::string body) {
  if (app.notifier) app.notifier->notify(std::move(title), std::move(body));
}

void show_main_window(const AppHandle& app) {
  if (app.window) app.window->show();
}

bool main_window_visible(const AppHandle& app) { return app.window && app.window->is_visible(); }

void refresh_send_to_shortcuts(const AppHandle& app, const std::vector<Device>& devices) {
  if (app.send_to) app.send_to->refresh(devices);
}

void remove_send_to_shortcuts(const AppHandle& app) {
  if (app.send_to) app.send_to->remove_all();
}

bool is_web_link(std::string_view text) {
  const std::string trimmed = discovery::utf8::trim(text);
  if (!(trimmed.starts_with("https://") || trimmed.starts_with("http://"))) return false;
  for (char32_t c : discovery::utf8::decode(trimmed))
    if (discovery::utf8::is_white_space(c)) return false;
  return true;
}

// 1536 is divided once and gives "1.5 Ko"; 1048576 is divided twice and gives "1.0 Mo". The unit
// stops at "To", so larger values only grow in number.
std::string size_text(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " o";
  static constexpr const char* kUnits[] = {"Ko", "Mo", "Go", "To"};
  double x = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0.0");
  return out + " " + kUnits[unit];
}

// Steps from lead byte to lead byte, so a cut never splits a well-formed character: "aéb" with n =
// 2 moves i from 0 to 1 to 3 and gives "aé". A byte that cannot lead a sequence counts as one. If
// the last sequence is cut short, i passes the end and the whole text is returned.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (count == n) return std::string(text.substr(0, i));
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    i += len;
    ++count;
  }
  return std::string(text);
}

}  // namespace quil::desktop
