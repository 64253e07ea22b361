// Live-session messages: what the server sends (ServerMessage, tagged by its member "type")
// and the device's own two messages ("hello" and "ping").
//
// read_server_message: one strict JSON object; "type" may stand anywhere but exactly once
// and must be a string; "presence", "transfer.ready", "transfer.completed",
// "devices.changed", "device.revoked" select their variant byte for byte, any other string
// selects Other. Ready/Completed need exactly one "transfer" (a valid Transfer),
// DeviceRevoked exactly one "deviceId" string; every other member is skipped, whatever it
// holds. A frame that fails gives a Json CoreError; the caller drops the frame.
//
// write_hello gives {"lanAddresses":[...],"type":"hello"} (members sorted by name) and
// write_ping the 15 bytes {"type":"ping"}. Plain data, no state.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/transfer.hpp"

namespace quil {

struct ServerMessage {
  struct Presence {
    bool operator==(const Presence&) const = default;
  };
  struct Ready {
    Transfer transfer;
    bool operator==(const Ready&) const = default;
  };
  struct Completed {
    Transfer transfer;
    bool operator==(const Completed&) const = default;
  };
  struct DevicesChanged {
    bool operator==(const DevicesChanged&) const = default;
  };
  struct DeviceRevoked {
    std::string device_id;
    bool operator==(const DeviceRevoked&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  using Kind = std::variant<Presence, Ready, Completed, DevicesChanged, DeviceRevoked, Other>;

  Kind value;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  ServerMessage(K&& k) : value(std::forward<K>(k)) {}
  ServerMessage() : value(Other{}) {}

  template <class K>
  bool is() const { return std::holds_alternative<K>(value); }
  template <class K>
  const K* get() const { return std::get_if<K>(&value); }
  bool operator==(const ServerMessage&) const = default;
};

Result<ServerMessage> read_server_message(std::string_view text);

// The server's side of the wire form (for test servers); Other cannot be written.
Result<std::string> write_server_message(const ServerMessage& m);

// {"lanAddresses":[...],"type":"hello"}
Result<std::string> write_hello(const std::vector<std::string>& lan_addresses);
// {"type":"ping"}
std::string write_ping();

}  // namespace quil
