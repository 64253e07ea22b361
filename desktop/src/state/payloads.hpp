// The JSON the native side hands to the front end: command results and event payloads.
//
// Contract
// - Every writer gives compact JSON (no white space) with its keys in the fixed order below,
//   every key present, absent optional values written as null.
//     Settings        downloadDir, acceptPolicy
//     HistoryEntry    id, direction, name, deviceName, size, bytes, status, mode, path, error,
//                     transferId, text
//     DeviceView      id, name, platform, online, current, lastSeenAt, shared, ownerEmail,
//                     ownerName, label
//     UpdateInfo      version, notes
//     ShareView       id, deviceId, deviceName, userId, email, name, createdAt
//     shares view     granted, received (arrays of ShareView)
//     AccountView     email, displayName
//     PairingCodeView code, expiresAt, deviceNames
//     StateSnapshot   loggedIn, serverUrl, deviceId, settings, autostart, devices, history,
//                     pendingSend, lanAddresses, defaultDeviceName, version, update
//   The redeemed view is the core's write_redeem_summary; a ClientEvent is the core's
//   write_core_event.
// - A path that is not valid UTF-8 fails the whole payload with a Json error whose text is
//   "path contains invalid UTF-8 characters" (display "JSON error: path contains invalid
//   UTF-8 characters"); any other text that is not UTF-8 fails it too.
// - The append_* forms write one value into a Writer the caller is building (a command that
//   answers a larger object); the *_json forms give the whole text.
// - Plain functions: no state, no locks, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "records/api.hpp"
#include "records/json.hpp"
#include "records/transfer.hpp"
#include "state/records.hpp"
#include "util/error.hpp"

namespace quil::desktop {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

struct DeviceView {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  bool current = false;
  std::optional<std::string> last_seen_at;
  bool shared = false;
  std::optional<std::string> owner_email;
  std::optional<std::string> owner_name;
  std::string label;
  bool operator==(const DeviceView&) const = default;
};

// The view of a device: its fields and its label (core device_label).
DeviceView device_view(const Device& d);
std::vector<DeviceView> device_views(const std::vector<Device>& devices);

// Everything get_state answers.
struct StateSnapshot {
  bool logged_in = false;
  std::optional<std::string> server_url;
  std::optional<std::string> device_id;
  Settings settings;
  bool autostart = false;
  std::vector<DeviceView> devices;
  std::vector<HistoryEntry> history;
  std::vector<std::filesystem::path> pending_send;
  std::vector<std::string> lan_addresses;
  std::string default_device_name;
  std::string version;
  std::optional<UpdateInfo> update;
};

// A path as a JSON string, or the writer failed with kInvalidPathText.
void append_path(json::Writer& w, const std::filesystem::path& p);

void append_settings(json::Writer& w, const Settings& s);
void append_history_entry(json::Writer& w, const HistoryEntry& e);
void append_device_view(json::Writer& w, const DeviceView& d);
void append_update_info(json::Writer& w, const UpdateInfo& u);
void append_share_view(json::Writer& w, const Share& s);
void append_account_view(json::Writer& w, const Account& a);
void append_pairing_code_view(json::Writer& w, const PairingCode& p);

Result<std::string> settings_json(const Settings& s);
Result<std::string> history_entry_json(const HistoryEntry& e);
Result<std::string> history_json(const std::vector<HistoryEntry>& entries);
Result<std::string> device_view_json(const DeviceView& d);
Result<std::string> device_views_json(const std::vector<DeviceView>& devices);
Result<std::string> update_info_json(const UpdateInfo& u);
// The update check's answer: the info, or null.
Result<std::string> optional_update_info_json(const std::optional<UpdateInfo>& u);
Result<std::string> share_view_json(const Share& s);
Result<std::string> shares_view_json(const Shares& s);
Result<std::string> account_view_json(const Account& a);
Result<std::string> pairing_code_view_json(const PairingCode& p);
Result<std::string> state_snapshot_json(const StateSnapshot& s);
// "update-progress": [received, total] with null for an unknown total.
std::string update_progress_json(std::uint64_t received, std::optional<std::uint64_t> total);
// "address:port", IPv6 addresses in brackets.
std::string socket_address_text(const boost::asio::ip::udp::endpoint& e);

// Event names.
inline constexpr std::string_view kQuilEvent = "quil-event";
inline constexpr std::string_view kHistoryEvent = "history";
inline constexpr std::string_view kDevicesEvent = "devices";
inline constexpr std::string_view kSessionEvent = "session";
inline constexpr std::string_view kPendingSendEvent = "pending-send";
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

}  // namespace quil::desktop
