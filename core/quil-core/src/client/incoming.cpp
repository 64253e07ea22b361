// Incoming connections: the accept loop, one task per connection and one per stream, and the
// report of each received transfer.
// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_client.hpp"
#include "client/direct.hpp"
#include "client/quic_stream.hpp"
#include "util/blocking_pool.hpp"
#include "util/memory.hpp"
#include "util/log.hpp"

namespace quil::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quil_core::client";

// serve_stream holding the stream's share of the incoming limits until it is done. The claim
// comes after the client: parameters go in reverse order, so it is given back first.
asio::awaitable<void> serve_claimed(std::shared_ptr<CoreClient> client, EventSink sink,
                                    std::unique_ptr<ByteStream> stream, std::string from_device_id, Claim claim) {
  auto serving = serve_stream(client, sink, std::move(stream), from_device_id);
  co_await std::move(serving);
  claim.reset();
}

asio::awaitable<void> connection_task(std::shared_ptr<CoreClient> client, EventSink sink, quic::Incoming incoming) {
  auto established = co_await incoming.complete();
  if (!established) {
    log::debug(kTarget, "rejected QUIC connection", {{"error", established.error().display()}});
    co_return;
  }
  quic::Connection connection = std::move(*established);
  auto peer = quic::identify_peer(connection, *client->directory);
  if (!peer) co_return;  // dropping the connection closes it
  const std::string device_id = *peer;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) co_return;
    // The device may have left the directory since the handshake (revoked, share removed):
    // it gets no more streams on this connection.
    auto still = quic::identify_peer(connection, *client->directory);
    if (!still || *still != device_id) {
      (void)co_await accepted->send.reset(0);
      (void)co_await accepted->recv.stop(0);
      connection.close(0, "unknown device");
      co_return;
    }
    // Each served stream costs buffers and a partial file, so a peer (or all of them) gets only
    // so many at once; the others are turned away before their header is read, and the
    // sender falls back to the relay as for any stream failure.
    Claim claim = client->claim_stream(device_id);
    if (!claim) {
      log::debug(kTarget, "refused a direct stream: too many at once", {{"device", device_id}});
      (void)co_await accepted->send.reset(0);
      (void)co_await accepted->recv.stop(0);
      continue;
    }
    // A peer that goes quiet on a stream must not keep its slot: every wait for it is bounded
    // (not the wait for the user's answer, which reads nothing).
    accepted->send.set_stall_limit(client->tuning.stream_stall_timeout);
    accepted->recv.set_stall_limit(client->tuning.stream_stall_timeout);
    auto stream = std::make_unique<QuicByteStream>(std::move(accepted->send), std::move(accepted->recv));
    asio::co_spawn(ex, serve_claimed(client, sink, std::move(stream), device_id, std::move(claim)), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<CoreClient> client, EventSink sink) {
  auto ex = co_await asio::this_coro::executor;
  {
    const fs::path download_dir = client->options.download_dir;
    const auto max_age = client->tuning.partial_max_age;
    const auto now = client->tuning.now ? client->tuning.now() : fs::file_time_type::clock::now();
    co_await run_blocking([&] { remove_stale_partials(download_dir, max_age, now); });
  }
  // The sweep runs beside the loop on a strand of its own, where its wake-ups are delivered.
  asio::co_spawn(asio::make_strand(ex),
                 partial_sweep_loop(client, client->partial_sweep, client->tuning.partial_sweep_interval),
                 asio::detached);
  for (;;) {
    auto incoming = co_await client->endpoint.endpoint.accept();
    if (!incoming) break;
    asio::co_spawn(ex, connection_task(client, sink, std::move(*incoming)), asio::detached);
  }
  client->partial_sweep->close();
}

asio::awaitable<void> serve_stream(std::shared_ptr<CoreClient> client, EventSink sink,
                                   std::unique_ptr<ByteStream> stream, std::string from_device_id) {
  // The current transfer's id, shared with the hooks; empty until the header was read.
  auto slot = std::make_shared<NamedMutex<std::string>>("id lock");
  HeaderHook on_header = [slot](const DirectHeader& h) { *slot->lock() = h.transfer_id; };
  Progress progress = [slot, sink](std::uint64_t bytes, std::uint64_t total) {
    std::string id = *slot->lock();
    if (sink) sink(CoreEvent::IncomingProgress{std::move(id), bytes, total});
  };

  // Coroutine calls with by-value arguments are made outside the co_await expression: g++ 12
  // destroys such argument temporaries twice inside one.
  auto receiving = receive_direct(*stream, client, sink, from_device_id, on_header, progress);
  auto received = co_await std::move(receiving);
  stream.reset();
  if (!received) {
    const CoreError& e = received.error();
    std::string id = *slot->lock();
    if (e.is(ErrorKind::Declined)) {
      if (e.reason() == "refused" && sink) sink(CoreEvent::IncomingDeclined{std::move(id)});
    } else if (sink) {
      sink(CoreEvent::IncomingFailed{std::move(id), e.display()});
    }
    // Its partial may be of no use any more: the sender gives a failed transfer up.
    client->partial_sweep->wake();
    co_return;
  }
  const ReceivedFile& got = *received;
  if (client->api) {
    const auto t0 = std::chrono::steady_clock::now();
    auto completing = client->api->complete_transfer(got.header.transfer_id);
    auto done = co_await std::move(completing);
    if (client->tuning.on_phase)
      client->tuning.on_phase(TransferPhase::ReceiverServer, std::chrono::steady_clock::now() - t0);
    if (!done) log::warn(kTarget, "could not mark direct transfer completed", {{"error", done.error().display()}});
  }
  const fs::path download_dir = client->options.download_dir;
  const bool large = got.header.size >= kLargeTransferBytes;
  co_await run_blocking([&] {
    finish_incoming(sink, download_dir, got.header.transfer_id, from_device_id, got.header.kind, got.path);
    if (large) give_back_idle_memory();
  });
}

}  // namespace quil::client
