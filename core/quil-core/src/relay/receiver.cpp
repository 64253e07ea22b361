// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/receiver.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_client.hpp"
#include "client/direct.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"

namespace quil::relay {

namespace {

constexpr std::string_view kLogTarget = "quil_core::relay";

std::string address_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Stops what run_receiver started, once, whether it ends normally or is cancelled.
class ReceiverShutdown {
 public:
  explicit ReceiverShutdown(std::shared_ptr<client::CoreClient> client) : client_(std::move(client)) {}
  ReceiverShutdown(const ReceiverShutdown&) = delete;
  ReceiverShutdown& operator=(const ReceiverShutdown&) = delete;
  ~ReceiverShutdown() { run(); }

  void run() {
    if (done_) return;
    done_ = true;
    client_->endpoint.endpoint.close(0, "shutdown");
    if (client_->mdns) client_->mdns->stop_discovery();
    // Transfers still waiting for the user's answer end declined: nothing of this receiver
    // keeps the client alive once its owner lets go.
    client_->stop();
  }

 private:
  std::shared_ptr<client::CoreClient> client_;
  bool done_ = false;
};

}  // namespace

client::ClientOptions desktop_client_options(std::filesystem::path download_dir) {
  client::ClientOptions o;
  o.download_dir = std::move(download_dir);
  o.lan_timeout = std::chrono::seconds(2);
  o.mdns_enabled = true;
  o.bind_address = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), kDesktopPort);
  return o;
}

boost::asio::awaitable<Result<std::shared_ptr<client::CoreClient>>> start_receiving_client(
    client::ClientOptions options, std::shared_ptr<api::ApiClient> api,
    std::shared_ptr<const crypto::DeviceIdentity> identity, client::EngineTuning tuning) {
  const auto dir = options.download_dir;
  Status made = co_await run_blocking([&dir]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return CoreError::io(ec);
    return ok_status();
  });
  if (!made.ok()) co_return std::move(made).error();

  auto first = co_await client::start_client(options, api, identity, tuning);
  if (first.ok()) co_return first;
  const CoreError& e = first.error();
  if (!(e.is(ErrorKind::Io) && e.io_code() == std::errc::address_in_use)) co_return first;
  log::info(kLogTarget, "port in use, listening on a system-assigned port",
            {{"port", std::to_string(options.bind_address.port())}});
  options.bind_address.port(0);
  co_return co_await client::start_client(std::move(options), std::move(api), std::move(identity),
                                          std::move(tuning));
}

boost::asio::awaitable<CoreError> run_receiver(std::shared_ptr<client::CoreClient> client, EventSink sink,
                                               ReceiverHooks hooks, LiveSessionOptions session_options) {
  const std::string device_id = co_await client->api->current_device_id();

  if (auto local = client->endpoint.endpoint.local_endpoint(); local.ok() && client->mdns) {
    Status advertised = client->mdns->advertise_device(device_id, local->port());
    if (!advertised.ok())
      log::warn(kLogTarget, "mDNS advertisement failed", {{"error", advertised.error().display()}});
  }

  CoreEvent::Listening listening;
  for (const auto& ep : client->lan_addresses()) listening.lan_addresses.push_back(address_text(ep));
  sink(CoreEvent{std::move(listening)});

  // Closing the endpoint ends the accept loop (its accept gives nothing more), which is how
  // the loop is stopped below, and also when this task is cancelled.
  ReceiverShutdown shutdown(client);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, client::accept_loop(client, sink),
                        boost::asio::detached);

  CoreError ended = co_await run_live_session(client, device_id, sink, std::move(session_options));

  shutdown.run();
  log::warn(kLogTarget, "receiver stopped", {{"error", ended.display()}});
  if (is_fatal(ended)) {
    if (hooks.clear_session) hooks.clear_session();
    if (hooks.notify) hooks.notify(kRevokedTitle, kRevokedBody);
  }
  co_return ended;
}

}  // namespace quil::relay
