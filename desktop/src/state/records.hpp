// The desktop's own records: the user's settings and one transfer as the history lists it.
//
// Contract
// - AcceptPolicy is the engine's own enumeration; its texts are "always", "ownDevices", "ask"
//   wherever they are written or read (settings file, payloads, command arguments).
// - read_accept_policy(value) takes a JSON value as a command argument gives it: a string of
//   the three texts, else the reader's message ("unknown variant `x`, expected one of
//   `always`, `ownDevices`, `ask`", "invalid type: ..., expected variant identifier").
// - HistoryEntry holds every field of the front end's record; optional ones are written as
//   null (payloads.hpp). Plain data, no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "records/json.hpp"
#include "records/reader.hpp"
#include "records/transfer.hpp"
#include "util/error.hpp"

namespace quil::desktop {

using AcceptPolicy = client::AcceptPolicy;

// "always", "ownDevices", "ask".
std::string_view accept_policy_text(AcceptPolicy p);
// The policy of one of the three texts, compared exactly; nullopt otherwise.
std::optional<AcceptPolicy> accept_policy_from_text(std::string_view text);
// A command argument: the three texts only, else a Json error with the reader's message.
Result<AcceptPolicy> read_accept_policy(const json::Value& value);

struct Settings {
  std::filesystem::path download_dir;
  AcceptPolicy accept_policy = AcceptPolicy::Always;
  bool operator==(const Settings&) const = default;
};

enum class TransferStatus : std::uint8_t { Pending, Awaiting, Active, Done, Failed, Declined };
enum class TransferDirection : std::uint8_t { In, Out };

// "pending", "awaiting", "active", "done", "failed", "declined".
std::string_view transfer_status_text(TransferStatus s);
// "in", "out".
std::string_view transfer_direction_text(TransferDirection d);

struct HistoryEntry {
  std::string id;
  TransferDirection direction = TransferDirection::In;
  std::string name;
  std::string device_name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  TransferStatus status = TransferStatus::Pending;
  std::optional<TransferMode> mode;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> error;
  std::optional<std::string> transfer_id;
  std::optional<std::string> text;
  bool operator==(const HistoryEntry&) const = default;
};

// An update that the update check found and that waits to be installed.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};

}  // namespace quil::desktop

namespace quil::json {
template <>
struct EnumTexts<client::AcceptPolicy> {
  static std::span<const EnumEntry<client::AcceptPolicy>> get();
};
}  // namespace quil::json
