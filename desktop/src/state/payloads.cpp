/*
 * Turns the desktop state's records into JSON text through one shared json::Writer per payload.
 * The append_* functions each write one value and return nothing, so a failure stays in the Writer
 * until finish() gives it back as the Result. The *_json functions open a fresh Writer through
 * written() and nest the append_* calls, which keeps a record's shape the same alone, in a list or
 * inside the state snapshot. Devices go through device_view first, because the writers take the
 * view with its label already worked out. Update progress and socket addresses are built as plain
 * strings without a Writer.
 */
#include "state/payloads.hpp"

#include "records/event.hpp"

namespace quil::desktop {

namespace {

// Tests presence, not content: an optional holding an empty string is written as "", and only a
// missing one becomes null.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

// Runs f on a new Writer and finishes it. f returns before this function does, so the callers'
// lambdas can capture their arguments by reference. An error recorded anywhere inside f, however
// deeply nested, comes out here.
template <class F>
Result<std::string> written(F&& f) {
  json::Writer w;
  f(w);
  return std::move(w).finish();
}

}  // namespace

// Copies the fields, so the view doesn't follow later changes to the device; the label is computed
// once, from the device as it is now.
DeviceView device_view(const Device& d) {
  DeviceView v;
  v.id = d.id;
  v.name = d.name;
  v.platform = d.platform;
  v.online = d.online;
  v.current = d.current;
  v.last_seen_at = d.last_seen_at;
  v.shared = d.shared;
  v.owner_email = d.owner_email;
  v.owner_name = d.owner_name;
  v.label = device_label(d);
  return v;
}

std::vector<DeviceView> device_views(const std::vector<Device>& devices) {
  std::vector<DeviceView> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(device_view(d));
  return out;
}

// Takes the path's native bytes as they are, with no conversion, so this relies on a platform
// whose native path string is a std::string. The bytes are checked first so that a bad path gets
// its own error text.
void append_path(json::Writer& w, const std::filesystem::path& p) {
  const std::string& text = p.native();
  if (!json::valid_utf8(text)) {
    w.fail(std::string(kInvalidPathText));
    // The caller may already have written a key, so a value is still put in its place; the
    // recorded failure is what decides the result.
    w.null();
    return;
  }
  w.string(text);
}

void append_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.key("downloadDir");
  append_path(w, s.download_dir);
  w.key("acceptPolicy");
  w.string(accept_policy_text(s.accept_policy));
  w.end_object();
}

// Works on the caller's Writer, so one entry with an unreadable path fails the whole history list
// or snapshot it is part of, not just that entry.
void append_history_entry(json::Writer& w, const HistoryEntry& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("direction");
  w.string(transfer_direction_text(e.direction));
  w.key("name");
  w.string(e.name);
  w.key("deviceName");
  w.string(e.device_name);
  w.key("size");
  w.unsigned_integer(e.size);
  w.key("bytes");
  w.unsigned_integer(e.bytes);
  w.key("status");
  w.string(transfer_status_text(e.status));
  w.key("mode");
  // mode and path are tested here because each needs its own conversion before writing, which
  // optional_string doesn't do.
  if (e.mode)
    w.string(transfer_mode_text(*e.mode));
  else
    w.null();
  w.key("path");
  if (e.path)
    append_path(w, *e.path);
  else
    w.null();
  w.key("error");
  optional_string(w, e.error);
  w.key("transferId");
  optional_string(w, e.transfer_id);
  w.key("text");
  optional_string(w, e.text);
  w.end_object();
}

void append_device_view(json::Writer& w, const DeviceView& d) {
  w.begin_object();
  w.key("id");
  w.string(d.id);
  w.key("name");
  w.string(d.name);
  w.key("platform");
  w.string(d.platform);
  w.key("online");
  w.boolean(d.online);
  w.key("current");
  w.boolean(d.current);
  w.key("lastSeenAt");
  optional_string(w, d.last_seen_at);
  w.key("shared");
  w.boolean(d.shared);
  w.key("ownerEmail");
  optional_string(w, d.owner_email);
  w.key("ownerName");
  optional_string(w, d.owner_name);
  w.key("label");
  w.string(d.label);
  w.end_object();
}

void append_update_info(json::Writer& w, const UpdateInfo& u) {
  w.begin_object();
  w.key("version");
  w.string(u.version);
  w.key("notes");
  optional_string(w, u.notes);
  w.end_object();
}

void append_share_view(json::Writer& w, const Share& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("deviceId");
  w.string(s.device_id);
  w.key("deviceName");
  w.string(s.device_name);
  w.key("userId");
  w.string(s.user_id);
  w.key("email");
  w.string(s.email);
  w.key("name");
  w.string(s.name);
  w.key("createdAt");
  w.string(s.created_at);
  w.end_object();
}

void append_account_view(json::Writer& w, const Account& a) {
  w.begin_object();
  w.key("email");
  w.string(a.email);
  w.key("displayName");
  w.string(a.display_name);
  w.end_object();
}

void append_pairing_code_view(json::Writer& w, const PairingCode& p) {
  w.begin_object();
  w.key("code");
  w.string(p.code);
  w.key("expiresAt");
  w.string(p.expires_at);
  w.key("deviceNames");
  w.begin_array();
  // Only the names of the paired devices go out, in their stored order and with duplicates kept;
  // no devices gives an empty array.
  for (const auto& d : p.devices) w.string(d.name);
  w.end_array();
  w.end_object();
}

Result<std::string> settings_json(const Settings& s) {
  return written([&](json::Writer& w) { append_settings(w, s); });
}
Result<std::string> history_entry_json(const HistoryEntry& e) {
  return written([&](json::Writer& w) { append_history_entry(w, e); });
}
Result<std::string> history_json(const std::vector<HistoryEntry>& entries) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) append_history_entry(w, e);
    w.end_array();
  });
}
Result<std::string> device_view_json(const DeviceView& d) {
  return written([&](json::Writer& w) { append_device_view(w, d); });
}
Result<std::string> device_views_json(const std::vector<DeviceView>& devices) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& d : devices) append_device_view(w, d);
    w.end_array();
  });
}
Result<std::string> update_info_json(const UpdateInfo& u) {
  return written([&](json::Writer& w) { append_update_info(w, u); });
}
// No update is a successful result holding the text null, so callers can tell it from a failed
// write.
Result<std::string> optional_update_info_json(const std::optional<UpdateInfo>& u) {
  return written([&](json::Writer& w) {
    if (u)
      append_update_info(w, *u);
    else
      w.null();
  });
}
Result<std::string> share_view_json(const Share& s) {
  return written([&](json::Writer& w) { append_share_view(w, s); });
}
// Both arrays are written even when empty, giving {"granted":[],"received":[]}.
Result<std::string> shares_view_json(const Shares& s) {
  return written([&](json::Writer& w) {
    w.begin_object();
    w.key("granted");
    w.begin_array();
    for (const auto& x : s.granted) append_share_view(w, x);
    w.end_array();
    w.key("received");
    w.begin_array();
    for (const auto& x : s.received) append_share_view(w, x);
    w.end_array();
    w.end_object();
  });
}
Result<std::string> account_view_json(const Account& a) {
  return written([&](json::Writer& w) { append_account_view(w, a); });
}
Result<std::string> pairing_code_view_json(const PairingCode& p) {
  return written([&](json::Writer& w) { append_pairing_code_view(w, p); });
}

// Everything shares one Writer, so a bad path in the download directory, a history entry or the
// pending send leaves no partial snapshot, only the error.
Result<std::string> state_snapshot_json(const StateSnapshot& s) {
  return written([&](json::Writer& w) {
    w.begin_object();
    w.key("loggedIn");
    w.boolean(s.logged_in);
    w.key("serverUrl");
    optional_string(w, s.server_url);
    w.key("deviceId");
    optional_string(w, s.device_id);
    w.key("settings");
    append_settings(w, s.settings);
    w.key("autostart");
    w.boolean(s.autostart);
    w.key("devices");
    w.begin_array();
    for (const auto& d : s.devices) append_device_view(w, d);
    w.end_array();
    w.key("history");
    w.begin_array();
    for (const auto& e : s.history) append_history_entry(w, e);
    w.end_array();
    w.key("pendingSend");
    w.begin_array();
    for (const auto& p : s.pending_send) append_path(w, p);
    w.end_array();
    w.key("lanAddresses");
    w.begin_array();
    for (const auto& a : s.lan_addresses) w.string(a);
    w.end_array();
    w.key("defaultDeviceName");
    w.string(s.default_device_name);
    w.key("version");
    w.string(s.version);
    w.key("update");
    if (s.update)
      append_update_info(w, *s.update);
    else
      w.null();
    w.end_object();
  });
}

// Returns a plain string because digits, brackets and null need no escaping and can't fail the
// UTF-8 check. 512 of 2048 gives [512,2048]; a known total of 0 gives [512,0], not null.
std::string update_progress_json(std::uint64_t received, std::optional<std::uint64_t> total) {
  std::string out = "[" + std::to_string(received) + ",";
  out += total ? std::to_string(*total) : "null";
  out += "]";
  return out;
}

std::string socket_address_text(const boost::asio::ip::udp::endpoint& e) {
  const auto addr = e.address();
  std::string host = addr.to_string();
  // The brackets keep the address's own colons apart from the one before the port: ::1 with port
  // 443 becomes [::1]:443.
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

}  // namespace quil::desktop
