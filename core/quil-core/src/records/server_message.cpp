/*
 * Turns live-session JSON into a tagged variant and back. Reading parses the text into a tree,
 * finds the tag among the members, and only then looks up and decodes the payload that this tag
 * calls for. Writing goes the other way through a streaming writer, whose failures surface when
 * the text is finally taken from it.
 */
#include "records/server_message.hpp"

namespace quil {

namespace {

// The one member `key` of a variant: present exactly once.
Result<const json::Value*> single_member(const json::Value& obj, std::string_view key) {
  // The result points into obj, so it must not outlive that tree. The scan goes on after a match
  // because the tree keeps repeated keys, and a second one has to be reported.
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members()) {
    if (k != key) continue;
    if (found) return json::duplicate_field(key);
    found = &v;
  }
  if (!found) return json::missing_field(key);
  return found;
}

}  // namespace

Result<ServerMessage> read_server_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  // The parsed tree stays alive until return; the member pointers and the tag reference below
  // borrow from it.
  const json::Value& v = parsed.value();
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum ServerMessage");

  auto tag_value = single_member(v, "type");
  if (!tag_value.ok()) return std::move(tag_value).error();
  if (!(*tag_value)->is_string()) return json::invalid_type(**tag_value, "variant identifier");
  const std::string& tag = (*tag_value)->text();

  if (tag == "presence") return ServerMessage{ServerMessage::Presence{}};
  if (tag == "devices.changed") return ServerMessage{ServerMessage::DevicesChanged{}};
  // Both tags carry the same payload, so it is decoded once and the tag is compared again to
  // choose the variant.
  if (tag == "transfer.ready" || tag == "transfer.completed") {
    auto member = single_member(v, "transfer");
    if (!member.ok()) return std::move(member).error();
    auto transfer = json::Codec<Transfer>::read(**member);
    if (!transfer.ok()) return std::move(transfer).error();
    if (tag == "transfer.ready") return ServerMessage{ServerMessage::Ready{std::move(transfer).value()}};
    return ServerMessage{ServerMessage::Completed{std::move(transfer).value()}};
  }
  if (tag == "device.revoked") {
    auto member = single_member(v, "deviceId");
    if (!member.ok()) return std::move(member).error();
    auto id = json::Codec<std::string>::read(**member);
    if (!id.ok()) return std::move(id).error();
    return ServerMessage{ServerMessage::DeviceRevoked{std::move(id).value()}};
  }
  // An unknown tag is a success and its other members go unchecked: {"type":"x","transfer":1}
  // gives Other, while the same transfer under "transfer.ready" is an error.
  return ServerMessage{ServerMessage::Other{}};
}

Result<std::string> write_server_message(const ServerMessage& m) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  if (m.is<ServerMessage::Presence>()) {
    w.string("presence");
  } else if (m.is<ServerMessage::DevicesChanged>()) {
    w.string("devices.changed");
  } else if (const auto* r = m.get<ServerMessage::Ready>()) {
    w.string("transfer.ready");
    w.key("transfer");
    json::Codec<Transfer>::write(w, r->transfer);
  } else if (const auto* c = m.get<ServerMessage::Completed>()) {
    w.string("transfer.completed");
    w.key("transfer");
    json::Codec<Transfer>::write(w, c->transfer);
  } else if (const auto* d = m.get<ServerMessage::DeviceRevoked>()) {
    w.string("device.revoked");
    w.key("deviceId");
    w.string(d->device_id);
  } else {
    // The key has been written without a value by now, but the recorded failure makes finish()
    // return an error instead of that text.
    w.fail("an Other message has no tag to write");
  }
  w.end_object();
  return std::move(w).finish();
}

Result<std::string> write_hello(const std::vector<std::string>& lan_addresses) {
  json::Writer w;
  w.begin_object();
  w.key("lanAddresses");
  json::Codec<std::vector<std::string>>::write(w, lan_addresses);
  // The writer emits keys in call order, so the sorted order of the message rests on these calls.
  // An empty list still writes its key, with [].
  w.key("type");
  w.string("hello");
  w.end_object();
  return std::move(w).finish();
}

std::string write_ping() { return R"({"type":"ping"})"; }

}  // namespace quil
