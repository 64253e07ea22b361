// The receiving side of a logged-in device as the host runs it, and the engine's start.
//
// Contract
// - desktop_client_options(dir): the values the desktop starts the engine with: that download
//   directory, LAN time limit 2 s, mDNS on, bind address 0.0.0.0 port 47800.
// - start_receiving_client(options, api, identity): creates the download directory with its
//   missing parents (Io on failure, nothing started), then start_client; when that fails with
//   Io "address in use" it tries once more with the same address on port 0 (a port the system
//   assigns). Any other failure, and a failure of the second try, is the result.
// - run_receiver(client, sink, hooks): reads this device's id from the API client's session;
//   advertises the device over mDNS when the client has a responder and the endpoint's local
//   address is known (a failure is logged as the warning "mDNS advertisement failed" and the
//   task goes on); emits listening with the LAN addresses; runs the accept loop beside the
//   live session. When the live session ends (always with a fatal error) the accept loop is
//   stopped, the endpoint closed with code 0 and reason "shutdown", the mDNS responder
//   stopped, the client stopped (CoreClient::stop: transfers waiting for the user's answer
//   end declined), and the warning "receiver stopped" logged with the error. When the error means
//   that the server no longer accepts this device (NotLoggedIn, DeviceRevoked, Api
//   "device_revoked" or "invalid_refresh_token") the host's clear_session hook runs, then its
//   notify hook with "Quillbarrow" / "Cet appareil a été déconnecté de votre compte.". Gives
//   the error that ended the session.
// - Cancelling run_receiver (the host stopping the receiver) stops the accept loop and closes
//   the endpoint, the responder and the client in the same way, without the hooks.
// - Threading: run_receiver runs on the caller's executor; the hooks are called on it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "records/event.hpp"
#include "relay/live_session.hpp"
#include "util/error.hpp"

namespace quil::relay {

inline constexpr std::uint16_t kDesktopPort = 47800;
inline constexpr std::string_view kRevokedTitle = "Quillbarrow";
inline constexpr std::string_view kRevokedBody = "Cet appareil a été déconnecté de votre compte.";

client::ClientOptions desktop_client_options(std::filesystem::path download_dir);

boost::asio::awaitable<Result<std::shared_ptr<client::CoreClient>>> start_receiving_client(
    client::ClientOptions options, std::shared_ptr<api::ApiClient> api,
    std::shared_ptr<const crypto::DeviceIdentity> identity, client::EngineTuning tuning = {});

struct ReceiverHooks {
  // Ends the local session (the host deletes "session.json" and tells the front end).
  std::function<void()> clear_session;
  // Shows a desktop notification (title, body).
  std::function<void(std::string_view title, std::string_view body)> notify;
};

boost::asio::awaitable<CoreError> run_receiver(std::shared_ptr<client::CoreClient> client, EventSink sink,
                                               ReceiverHooks hooks, LiveSessionOptions session_options = {});

}  // namespace quil::relay
