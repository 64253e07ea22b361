// The sending side of the direct path: where the device can be reached, the race of the
// connection attempts, the server's transfer record and the transfer stream.
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "client/candidates.hpp"
#include "client/concurrently.hpp"
#include "client/direct.hpp"
#include "client/quic_stream.hpp"
#include "crypto/blake3.hpp"
#include "crypto/keys.hpp"
#include "records/frame.hpp"
#include "util/blocking_pool.hpp"

namespace quil::client {

namespace asio = boost::asio;

namespace {

// The shared state of one race of connection attempts.
struct DialRace {
  std::mutex mu;
  bool decided = false;
  std::size_t remaining = 0;
  std::optional<CoreError> last_error;
  OneShotSender<Result<quic::Connection>> outcome;
  // Each attempt's cancellation; emitted on the race's strand only.
  std::vector<asio::cancellation_signal> signals;
};

asio::awaitable<void> dial_attempt(std::shared_ptr<DialRace> race, quic::Endpoint endpoint, SocketAddress address,
                                   quic::PublicKey key, std::chrono::milliseconds limit) {
  std::optional<Result<quic::Connection>> r;
  try {
    r.emplace(co_await endpoint.connect(address, key, limit));
  } catch (const std::exception&) {
    co_return;  // dropped: another attempt won or the time ran out
  }
  std::lock_guard lock(race->mu);
  if (race->decided) co_return;  // a late winner: dropping it closes it
  if (r->ok()) {
    race->decided = true;
    race->outcome.send(std::move(*r));
    co_return;
  }
  race->last_error = r->error();
  if (--race->remaining == 0) {
    race->decided = true;
    race->outcome.send(std::move(*race->last_error));
  }
}

// Dials every candidate at once; the first established connection wins and the other attempts
// are dropped. All failed: the last failure. Nothing within `limit`: "LAN connection timed out".
asio::awaitable<Result<quic::Connection>> dial_first(const quic::Endpoint& endpoint,
                                                    const std::vector<SocketAddress>& candidates,
                                                    const quic::PublicKey& key, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<DialRace>();
  auto [tx, rx] = make_oneshot<Result<quic::Connection>>();
  race->outcome = std::move(tx);
  race->remaining = candidates.size();
  race->signals = std::vector<asio::cancellation_signal>(candidates.size());
  // The race's own deadline decides; an attempt's limit is only a safety net behind it, late
  // enough that an attempt never fails on it before the race has timed out.
  auto attempt_limit = std::chrono::ceil<std::chrono::milliseconds>(limit) + std::chrono::seconds(1);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    asio::co_spawn(strand, dial_attempt(race, endpoint, candidates[i], key, attempt_limit),
                   asio::bind_cancellation_slot(race->signals[i].slot(), [race](std::exception_ptr) {}));
  }
  asio::steady_timer timer(ex, limit);
  auto won = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
  {
    std::lock_guard lock(race->mu);
    race->decided = true;
  }
  // Drop the attempts still running, from their own strand.
  co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
  for (auto& s : race->signals) s.emit(asio::cancellation_type::terminal);
  if (won.index() == 1) co_return CoreError::protocol("LAN connection timed out");
  auto& outcome = std::get<0>(won);
  if (!outcome) co_return CoreError::protocol("LAN connection timed out");
  co_return std::move(*outcome);
}

}  // namespace

namespace {

// One direct attempt; `kept` is a transfer to go on with instead of creating one, and `used`
// is set to the transfer once its stream is about to run (a failure after that leaves its
// fate to the caller).
asio::awaitable<Result<std::string>> direct_attempt(std::shared_ptr<CoreClient> client, Device device,
                                                    discovery::FileEntry item, FileMeta meta,
                                                    CreateTransfer request, Progress progress,
                                                    std::optional<std::string> kept,
                                                    std::optional<std::string>& used) {
  const std::chrono::nanoseconds T = client->options.lan_timeout;

  std::vector<SocketAddress> candidates;
  for (const auto& text : device.lan_addresses)
    if (auto a = parse_socket_address(text)) candidates.push_back(*a);
  if (client->mdns) {
    // Coroutine calls with by-value arguments are made outside the co_await expression: g++ 12
    // destroys such argument temporaries twice inside one.
    auto lookup = discovery::resolve_device(*client->mdns, device.id, discovery::lookup_window(T));
    auto found = co_await std::move(lookup);
    if (found)
      for (const auto& addr : found->addresses) candidates.emplace_back(addr, found->port);
  }
  order_candidates(candidates);
  if (candidates.empty()) co_return CoreError::protocol("no LAN address known for the device");

  auto decoded = crypto::decode_key32(device.sign_public_key);
  if (!decoded) co_return std::move(decoded).error();
  quic::PublicKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());

  auto dialled = co_await dial_first(client->endpoint.endpoint, candidates, key, T);
  if (!dialled) co_return std::move(dialled).error();
  quic::Connection connection = std::move(*dialled);

  std::string transfer_id;
  if (kept) {
    transfer_id = *kept;
  } else {
    auto creating = client->api->create_transfer(request);
    auto created = co_await std::move(creating);
    if (!created) co_return std::move(created).error();
    transfer_id = created->id;
  }
  DirectHeader header{transfer_id, meta.name, meta.size, meta.mime, meta.kind};

  if (!item.source) co_return CoreError::io(std::make_error_code(std::errc::bad_file_descriptor));
  auto opened = co_await run_blocking([&item]() { return item.source->open(); });
  if (!opened) co_return std::move(opened).error();
  discovery::ReadOnlyFile file = std::move(*opened);
  used = transfer_id;

  Status outcome;
  auto bi = co_await connection.open_bi();
  if (!bi) {
    outcome = std::move(bi).error();
  } else {
    // A receiver that stops reading must not hold the send for ever. Its reads stay unbounded:
    // the answer may wait for the user there.
    bi->send.set_stall_limit(client->tuning.stream_stall_timeout);
    QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
    outcome = co_await send_on_stream(stream, header, file, progress);
  }
  connection.close(0, "done");
  co_await run_blocking([&file] { discovery::ReadOnlyFile closing = std::move(file); });
  if (!outcome) co_return std::move(outcome).error();
  co_return transfer_id;
}

}  // namespace

asio::awaitable<Result<std::string>> send_direct(std::shared_ptr<CoreClient> client, Device device,
                                                 discovery::FileEntry item, FileMeta meta, CreateTransfer request,
                                                 Progress progress, DirectResume* resume) {
  std::optional<std::string> kept;
  if (resume) kept = std::exchange(resume->transfer_id, std::nullopt);
  std::optional<std::string> used;
  auto attempt = direct_attempt(client, std::move(device), std::move(item), std::move(meta), std::move(request),
                                std::move(progress), kept, used);
  auto sent = co_await std::move(attempt);
  if (sent) co_return sent;
  // A transfer this attempt left behind: its stream failed, or a kept one was never reached.
  if (!used) used = std::move(kept);
  if (!used) co_return sent;
  if (resume && client->endpoint.endpoint.is_closed()) {
    resume->transfer_id = std::move(used);
    co_return sent;
  }
  auto cancelling = client->api->cancel_transfer(*used);
  (void)co_await std::move(cancelling);
  co_return sent;
}

}  // namespace quil::client
