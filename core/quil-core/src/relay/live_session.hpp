// The live session: the device's standing WebSocket connection to the server.
//
// Contract
// - run_live_session(client, device id, sink[, options]) connects to the server's live
//   session address (api/ws_client.hpp: the rewrite of the server address, "/v1/ws", the
//   access token as bearer header, the handshake limit), and per connection:
//   * emits connected; sends hello with the client's LAN addresses; refreshes the device list
//     (success: devicesChanged with the ids in server order; failure dropped); fetches the
//     incoming transfers in state "uploaded" (failure ends the connection with that error)
//     and starts each with start_incoming_transfer, whatever its mode;
//   * then waits on three sources: the keep-alive tick (every ping_period, the first at once:
//     sends ping), the poll tick (every poll_period, the first one poll_period after the
//     opening: fetches the uploaded transfers again, failure dropped) and the next frame. Ticks
//     missed while busy are delivered back to back. When several are ready, the one examined
//     first is chosen at random and the others follow in cyclic order; each is handled to its
//     end before the next wait;
//   * a text frame is read as a ServerMessage (one that does not read is dropped): presence
//     and devices.changed refresh the device list; transfer.ready of mode relay starts the
//     transfer (direct ones are dropped); transfer.completed emits outgoingCompleted;
//     device.revoked for this very device ends the session with DeviceRevoked, for another
//     device refreshes the list; any other tag is ignored;
//   * the server's close frame ends the connection cleanly: disconnected "connection closed",
//     and the reconnect delay goes back to its first value;
//   * any other end is an error: a fatal one (NotLoggedIn, DeviceRevoked, Api
//     "device_revoked" or "invalid_refresh_token") is returned at once, with no event;
//     otherwise the device list is requested as a probe, whose fatal failure is returned
//     instead, and disconnected carries the display text of the first error.
//   After each end (but a fatal one) the task waits the reconnect delay, which then doubles up
//   to max_backoff: 1, 2, 4, 8, 16, 30, 30 ... s; a clean end always waits first_backoff.
// - It returns only a fatal error. It may be cancelled (Asio cancellation) at any wait; the
//   connection and the timers are dropped with it. It writes no log records.
// - Threading: the session runs as one task on a strand of the caller's executor; the sink is
//   called on it. Transfer tasks are spawned on the caller's executor and run on their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/event.hpp"
#include "relay/transfer_task.hpp"
#include "util/error.hpp"

namespace quil::client {
class CoreClient;
}

namespace quil::relay {

struct LiveSessionOptions {
  std::chrono::milliseconds ping_period{std::chrono::seconds(25)};
  std::chrono::milliseconds poll_period{std::chrono::seconds(120)};
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  // PEM roots trusted for wss:// beside the system's (the API client's own are added too).
  std::vector<std::string> extra_root_certificates;
  TransferTaskOptions transfers;
};

// NotLoggedIn, DeviceRevoked, or Api with the code "device_revoked" or "invalid_refresh_token".
bool is_fatal(const CoreError& e);

boost::asio::awaitable<CoreError> run_live_session(std::shared_ptr<client::CoreClient> client, std::string device_id,
                                                   EventSink sink, LiveSessionOptions options = {});

}  // namespace quil::relay
