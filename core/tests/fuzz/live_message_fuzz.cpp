// Fuzz target: one text frame from the server as the live session handles it. The action
// must agree with what the frame reads as, and only a revocation of this very device ends
// the session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/server_message.hpp"
#include "relay/live_message.hpp"

namespace {

constexpr std::string_view kOwnDevice = "dev-self";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quil;
  using Kind = relay::LiveAction::Kind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const relay::LiveAction action = relay::live_action(text, kOwnDevice);
  auto msg = read_server_message(text);
  if (!msg.ok()) {
    if (action.kind != Kind::None) std::abort();
    return 0;
  }
  switch (action.kind) {
    case Kind::None:
      if (msg->is<ServerMessage::Presence>() || msg->is<ServerMessage::DevicesChanged>() ||
          msg->is<ServerMessage::Completed>() || msg->is<ServerMessage::DeviceRevoked>())
        std::abort();
      if (const auto* ready = msg->get<ServerMessage::Ready>(); ready && ready->transfer.mode == TransferMode::Relay)
        std::abort();
      break;
    case Kind::RefreshDevices: {
      const auto* revoked = msg->get<ServerMessage::DeviceRevoked>();
      if (revoked ? revoked->device_id == kOwnDevice
                  : !(msg->is<ServerMessage::Presence>() || msg->is<ServerMessage::DevicesChanged>()))
        std::abort();
      break;
    }
    case Kind::StartTransfer: {
      const auto* ready = msg->get<ServerMessage::Ready>();
      if (!ready || !action.transfer || ready->transfer.mode != TransferMode::Relay ||
          !(*action.transfer == ready->transfer))
        std::abort();
      break;
    }
    case Kind::OutgoingCompleted: {
      const auto* done = msg->get<ServerMessage::Completed>();
      if (!done || done->transfer.id != action.transfer_id) std::abort();
      break;
    }
    case Kind::EndRevoked: {
      const auto* revoked = msg->get<ServerMessage::DeviceRevoked>();
      if (!revoked || revoked->device_id != kOwnDevice) std::abort();
      break;
    }
  }
  return 0;
}
