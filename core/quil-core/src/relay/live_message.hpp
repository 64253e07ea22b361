// What the live session does with one text frame sent by the server, decided from the text
// alone, so that the handling of server messages can be exercised on any bytes.
//
// Contract
// - live_action(text, own device id): a text that does not read as a ServerMessage is
//   dropped (None), as is any tag the session has no use for; presence and devices.changed
//   refresh the device list; transfer.ready of mode relay starts that transfer (direct ones
//   are dropped); transfer.completed reports the outgoing transfer's id; device.revoked ends
//   the session when it names this very device and otherwise refreshes the device list.
// - Pure function: no I/O, any thread.
#pragma once

#include "records/transfer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quil::relay {

struct LiveAction {
  enum class Kind { None, RefreshDevices, StartTransfer, OutgoingCompleted, EndRevoked };
  Kind kind = Kind::None;
  std::optional<Transfer> transfer;  // StartTransfer
  std::string transfer_id;           // OutgoingCompleted
};

LiveAction live_action(std::string_view text, std::string_view own_device_id);

}  // namespace quil::relay
