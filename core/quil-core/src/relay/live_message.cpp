#include "relay/live_message.hpp"

#include "records/server_message.hpp"

namespace quil::relay {

LiveAction live_action(std::string_view text, std::string_view own_device_id) {
  using Kind = LiveAction::Kind;
  LiveAction action;
  auto msg = read_server_message(text);
  if (!msg.ok()) return action;  // not a message of ours: dropped
  if (msg->is<ServerMessage::Presence>() || msg->is<ServerMessage::DevicesChanged>()) {
    action.kind = Kind::RefreshDevices;
  } else if (const auto* ready = msg->get<ServerMessage::Ready>()) {
    if (ready->transfer.mode == TransferMode::Relay) {
      action.kind = Kind::StartTransfer;
      action.transfer = ready->transfer;
    }
  } else if (const auto* done = msg->get<ServerMessage::Completed>()) {
    action.kind = Kind::OutgoingCompleted;
    action.transfer_id = done->transfer.id;
  } else if (const auto* revoked = msg->get<ServerMessage::DeviceRevoked>()) {
    action.kind = revoked->device_id == own_device_id ? Kind::EndRevoked : Kind::RefreshDevices;
  }
  return action;
}

}  // namespace quil::relay
