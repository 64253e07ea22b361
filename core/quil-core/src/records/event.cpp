/*
 * Turns a CoreEvent into one JSON object for the host. The variant's alternative decides
 * everything at compile time: tag_of maps it to the "type" text, and the visitor in
 * write_core_event picks the keys that follow. The small helpers above them each write a key and
 * its value through the same Writer, so the order of the calls is the order in the output. A
 * failure on the way does not stop the writing; it surfaces when the Writer is finished.
 */
#include "records/event.hpp"

#include <type_traits>

namespace quil {

namespace {

// Depends on the template parameter so that the static_assert in tag_of is judged only when a kind
// reaches the last branch. A plain false there could stop compilation even with every kind
// handled.
template <class>
inline constexpr bool kAlwaysFalse = false;

template <class K>
constexpr std::string_view tag_of() {
  using E = CoreEvent;
  if constexpr (std::is_same_v<K, E::Listening>) return "listening";
  else if constexpr (std::is_same_v<K, E::Connected>) return "connected";
  else if constexpr (std::is_same_v<K, E::Disconnected>) return "disconnected";
  else if constexpr (std::is_same_v<K, E::DevicesChanged>) return "devicesChanged";
  else if constexpr (std::is_same_v<K, E::IncomingRequest>) return "incomingRequest";
  else if constexpr (std::is_same_v<K, E::IncomingDeclined>) return "incomingDeclined";
  else if constexpr (std::is_same_v<K, E::IncomingStarted>) return "incomingStarted";
  else if constexpr (std::is_same_v<K, E::IncomingProgress>) return "incomingProgress";
  else if constexpr (std::is_same_v<K, E::IncomingCompleted>) return "incomingCompleted";
  else if constexpr (std::is_same_v<K, E::IncomingText>) return "incomingText";
  else if constexpr (std::is_same_v<K, E::IncomingFailed>) return "incomingFailed";
  else if constexpr (std::is_same_v<K, E::OutgoingCompleted>) return "outgoingCompleted";
  else static_assert(kAlwaysFalse<K>, "every event kind has a tag");
}

void text(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

void number(json::Writer& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.unsigned_integer(value);
}

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  json::Codec<std::vector<std::string>>::write(w, list);
}

// A template because IncomingRequest and IncomingStarted are separate types with the same five
// fields; both get the same keys in the same order.
template <class K>
void offer(json::Writer& w, const K& e) {
  text(w, "transferId", e.transfer_id);
  text(w, "fromDeviceId", e.from_device_id);
  text(w, "name", e.name);
  number(w, "size", e.size);
  text(w, "mode", transfer_mode_text(e.mode));
}

}  // namespace

// decay_t strips the const reference from the visited alternative; without it no is_same test in
// tag_of would match.
std::string_view CoreEvent::type() const {
  return std::visit([](const auto& k) { return tag_of<std::decay_t<decltype(k)>>(); }, value);
}

Result<std::string> write_core_event(const CoreEvent& e) {
  using E = CoreEvent;
  json::Writer w;
  w.begin_object();
  text(w, "type", e.type());
  std::visit(
      [&w](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Unlike tag_of, this chain has no closing static_assert: a kind without a branch is
        // written with its type alone, as {"type":"connected"} is. A new kind with fields needs
        // its own branch, and the compiler will not ask for it.
        if constexpr (std::is_same_v<K, E::Listening>) {
          strings(w, "lanAddresses", k.lan_addresses);
        } else if constexpr (std::is_same_v<K, E::Disconnected>) {
          text(w, "reason", k.reason);
        } else if constexpr (std::is_same_v<K, E::DevicesChanged>) {
          strings(w, "devices", k.devices);
        } else if constexpr (std::is_same_v<K, E::IncomingRequest> || std::is_same_v<K, E::IncomingStarted>) {
          offer(w, k);
        } else if constexpr (std::is_same_v<K, E::IncomingProgress>) {
          text(w, "transferId", k.transfer_id);
          number(w, "bytes", k.bytes);
          number(w, "total", k.total);
        } else if constexpr (std::is_same_v<K, E::IncomingCompleted>) {
          text(w, "transferId", k.transfer_id);
          const std::string& p = k.path.native();
          // Checked here so that the error names the path and not just some text. The empty text
          // below still gives the key a value, but finish returns the error instead of the JSON.
          // If transferId was already invalid, its failure came first and is the one reported.
          if (!json::valid_utf8(p)) w.fail("path contains invalid UTF-8 characters");
          text(w, "path", json::valid_utf8(p) ? std::string_view(p) : std::string_view());
        } else if constexpr (std::is_same_v<K, E::IncomingText>) {
          text(w, "transferId", k.transfer_id);
          text(w, "fromDeviceId", k.from_device_id);
          text(w, "text", k.text);
        } else if constexpr (std::is_same_v<K, E::IncomingFailed>) {
          text(w, "transferId", k.transfer_id);
          text(w, "error", k.error);
        } else if constexpr (std::is_same_v<K, E::IncomingDeclined> || std::is_same_v<K, E::OutgoingCompleted>) {
          text(w, "transferId", k.transfer_id);
        }
      },
      e.value);
  w.end_object();
  return std::move(w).finish();
}

}  // namespace quil
