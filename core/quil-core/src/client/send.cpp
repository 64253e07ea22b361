// The sending side of the direct path: where the device can be reached, the race of the
// connection attempts, the server's transfer record and the transfer stream.
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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
#include "util/memory.hpp"

namespace quil::client {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The shared state of one race of connection attempts. Attempts join it while it runs (the
// mDNS lookup's addresses come after the reported ones); "every attempt failed" is decided
// only once no more can join.
struct DialRace {
  std::mutex mu;
  bool decided = false;
  bool more_coming = false;  // the mDNS lookup still runs
  std::size_t remaining = 0;
  std::optional<CoreError> last_error;
  OneShotSender<Result<quic::Connection>> outcome;
  // Each attempt's cancellation; emitted on the race's strand only. Held here, not by the
  // dialler: an attempt touches its slot until its own frame has gone.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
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
  if (--race->remaining == 0 && !race->more_coming) {
    race->decided = true;
    race->outcome.send(std::move(*race->last_error));
  }
}

// Dials every candidate at once, and those of the mDNS lookup (when `lookup` is given) as
// soon as it answers; the first established connection wins and the other attempts and the
// lookup are dropped. All failed: the last failure. Nothing within `limit` after the lookup
// ended: "LAN connection timed out". No candidate at all: "no LAN address known".
class Dialler {
 public:
  Dialler(asio::any_io_executor ex, quic::Endpoint endpoint, quic::PublicKey key, std::chrono::nanoseconds limit)
      : ex_(ex), strand_(asio::make_strand(ex)), endpoint_(std::move(endpoint)), key_(key), limit_(limit) {
    auto [tx, rx] = make_oneshot<Result<quic::Connection>>();
    race_->outcome = std::move(tx);
    rx_ = std::move(rx);
    // The race's own deadline decides; an attempt's limit is only a safety net behind it, late
    // enough that an attempt never fails on it before the race has timed out.
    attempt_limit_ = std::chrono::ceil<std::chrono::milliseconds>(limit) + std::chrono::seconds(1);
  }

  // Starts attempts to the candidates not dialled yet.
  void add(const std::vector<SocketAddress>& candidates) {
    for (const auto& a : candidates) {
      if (std::find(dialled_.begin(), dialled_.end(), a) != dialled_.end()) continue;
      dialled_.push_back(a);
      {
        std::lock_guard lock(race_->mu);
        if (race_->decided) return;
        ++race_->remaining;
      }
      if (!first_dial_) first_dial_ = Clock::now();
      race_->signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(strand_, dial_attempt(race_, endpoint_, a, key_, attempt_limit_),
                     asio::bind_cancellation_slot(race_->signals.back()->slot(),
                                                  [race = race_](std::exception_ptr) {}));
    }
  }

  // `lookup` (may be empty) gives the mDNS addresses; it is cancelled when a connection wins.
  asio::awaitable<Result<quic::Connection>> run(std::function<asio::awaitable<std::vector<SocketAddress>>()> lookup,
                                                std::optional<Clock::time_point>& lookup_ended) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<std::optional<Result<quic::Connection>>> got;
    // The wait stores what it got before it completes: when both branches complete at once,
    // the operator keeps only one result, and the connection must not be lost with the other.
    auto waiting = [this, &got]() -> asio::awaitable<void> { got.emplace(co_await rx_.wait()); };
    if (lookup) {
      {
        std::lock_guard lock(race_->mu);
        race_->more_coming = true;
      }
      std::vector<SocketAddress> found;
      auto looking = [&lookup, &found]() -> asio::awaitable<void> {
        auto resolving = lookup();
        found = co_await std::move(resolving);
      };
      auto either = waiting() || looking();
      co_await std::move(either);
      lookup_ended = Clock::now();
      if (!got) {
        add(found);
        std::lock_guard lock(race_->mu);
        race_->more_coming = false;
        if (!race_->decided && race_->remaining == 0) {
          race_->decided = true;
          if (dialled_.empty())
            got.emplace(Result<quic::Connection>(CoreError::protocol("no LAN address known for the device")));
          else
            got.emplace(Result<quic::Connection>(std::move(*race_->last_error)));
        }
      }
    } else {
      lookup_ended = Clock::now();
      if (dialled_.empty()) co_return CoreError::protocol("no LAN address known for the device");
    }
    if (!got) {
      asio::steady_timer timer(ex_, limit_);
      auto timing = [&timer]() -> asio::awaitable<void> {
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      auto either = waiting() || timing();
      co_await std::move(either);
    }
    {
      std::lock_guard lock(race_->mu);
      race_->decided = true;
    }
    // Drop the attempts still running, from their own strand.
    co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
    for (auto& s : race_->signals) s->emit(asio::cancellation_type::terminal);
    if (!got || !*got) co_return CoreError::protocol("LAN connection timed out");
    co_return std::move(**got);
  }

  std::optional<Clock::time_point> first_dial() const { return first_dial_; }

 private:
  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  quic::Endpoint endpoint_;
  quic::PublicKey key_;
  std::chrono::nanoseconds limit_;
  std::chrono::milliseconds attempt_limit_{};
  std::shared_ptr<DialRace> race_ = std::make_shared<DialRace>();
  OneShotReceiver<Result<quic::Connection>> rx_;
  std::vector<SocketAddress> dialled_;
  std::optional<Clock::time_point> first_dial_;
};

std::vector<SocketAddress> mdns_addresses(const std::optional<discovery::ResolvedService>& found) {
  std::vector<SocketAddress> out;
  if (found)
    for (const auto& addr : found->addresses) out.emplace_back(addr, found->port);
  order_candidates(out);
  return out;
}

}  // namespace

namespace {

// One direct attempt; `kept` is a transfer to go on with instead of creating one, and `used`
// is set to the transfer once its stream is about to run (a failure after that leaves its
// fate to the caller). `report` says how far it came.
asio::awaitable<Result<std::string>> direct_attempt(std::shared_ptr<CoreClient> client, Device device,
                                                    discovery::FileEntry item, FileMeta meta,
                                                    CreateTransfer request, Progress progress,
                                                    std::optional<std::string> kept,
                                                    std::optional<std::string>& used, DirectReport& report) {
  const std::chrono::nanoseconds T = client->options.lan_timeout;
  const auto& on_phase = client->tuning.on_phase;
  auto timed = [&on_phase](TransferPhase phase, Clock::time_point from, Clock::time_point to) {
    if (on_phase) on_phase(phase, to - from);
  };

  std::vector<SocketAddress> reported;
  for (const auto& text : device.lan_addresses)
    if (auto a = parse_socket_address(text)) reported.push_back(*a);
  order_candidates(reported);
  std::shared_ptr<discovery::MdnsService> mdns = client->mdns;
  const std::string device_id = device.id;
  auto lookup = [mdns, device_id, T]() -> asio::awaitable<std::vector<SocketAddress>> {
    // Coroutine calls with by-value arguments are made outside the co_await expression: g++ 12
    // destroys such argument temporaries twice inside one.
    auto resolving = discovery::resolve_device(*mdns, device_id, discovery::lookup_window(T));
    auto found = co_await std::move(resolving);
    co_return mdns_addresses(found);
  };

  const auto t_start = Clock::now();
  auto decoded = crypto::decode_key32(device.sign_public_key);
  if (!decoded) {
    // Nothing can be dialled; whether any address is known still decides the error.
    std::vector<SocketAddress> all = reported;
    if (mdns) {
      auto resolving = lookup();
      auto found = co_await std::move(resolving);
      all.insert(all.end(), found.begin(), found.end());
    }
    report.unreachable = true;
    if (all.empty()) co_return CoreError::protocol("no LAN address known for the device");
    co_return std::move(decoded).error();
  }
  quic::PublicKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());

  Dialler dialler(co_await asio::this_coro::executor, client->endpoint.endpoint, key, T);
  dialler.add(reported);
  std::optional<Clock::time_point> lookup_ended;
  std::function<asio::awaitable<std::vector<SocketAddress>>()> lookup_fn;
  if (mdns) lookup_fn = lookup;
  auto dialling = dialler.run(std::move(lookup_fn), lookup_ended);
  auto dialled = co_await std::move(dialling);
  const auto t_connected = Clock::now();
  const auto t_first_dial = dialler.first_dial().value_or(t_connected);
  timed(TransferPhase::Lookup, t_start, t_first_dial);
  if (!dialled) {
    report.unreachable = true;
    co_return std::move(dialled).error();
  }
  timed(TransferPhase::Dial, t_first_dial, t_connected);
  quic::Connection connection = std::move(*dialled);

  std::string transfer_id;
  if (kept) {
    transfer_id = *kept;
  } else {
    auto creating = client->api->create_transfer(request);
    auto created = co_await std::move(creating);
    if (!created) {
      report.server_unanswered = created.error().is(ErrorKind::Http);
      co_return std::move(created).error();
    }
    transfer_id = created->id;
  }
  const auto t_registered = Clock::now();
  timed(TransferPhase::Register, t_connected, t_registered);
  DirectHeader header{transfer_id, meta.name, meta.size, meta.mime, meta.kind};

  if (!item.source) co_return CoreError::io(std::make_error_code(std::errc::bad_file_descriptor));
  auto opened = co_await run_blocking([&item]() { return item.source->open(); });
  if (!opened) co_return std::move(opened).error();
  discovery::ReadOnlyFile file = std::move(*opened);
  used = transfer_id;

  // The content phase ends with the last chunk handed to the stream; the wait for the
  // receiver's result follows.
  std::optional<Clock::time_point> content_done;
  Progress timed_progress = progress;
  if (on_phase)
    timed_progress = [&progress, &content_done](std::uint64_t done, std::uint64_t total) {
      if (progress) progress(done, total);
      if (done == total) content_done = Clock::now();
    };
  Status outcome;
  auto bi = co_await connection.open_bi();
  if (!bi) {
    outcome = std::move(bi).error();
  } else {
    // A receiver that stops reading must not hold the send for ever. Its reads stay unbounded:
    // the answer may wait for the user there.
    bi->send.set_stall_limit(client->tuning.stream_stall_timeout);
    QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
    outcome = co_await send_on_stream(stream, header, file, timed_progress);
  }
  const auto t_result = Clock::now();
  connection.close(0, "done");
  if (outcome) {
    timed(TransferPhase::Content, t_registered, content_done.value_or(t_result));
    timed(TransferPhase::Result, content_done.value_or(t_result), t_result);
  }
  const bool large = meta.size >= kLargeTransferBytes;
  co_await run_blocking([&file, large] {
    discovery::ReadOnlyFile closing = std::move(file);
    if (large) give_back_idle_memory();
  });
  if (!outcome) co_return std::move(outcome).error();
  co_return transfer_id;
}

}  // namespace

asio::awaitable<Result<std::string>> send_direct(std::shared_ptr<CoreClient> client, Device device,
                                                 discovery::FileEntry item, FileMeta meta, CreateTransfer request,
                                                 Progress progress, DirectResume* resume, DirectReport* report) {
  DirectReport ignored_report;
  if (!report) report = &ignored_report;
  *report = DirectReport{};
  std::optional<std::string> kept;
  if (resume) kept = std::exchange(resume->transfer_id, std::nullopt);
  std::optional<std::string> used;
  auto attempt = direct_attempt(client, std::move(device), std::move(item), std::move(meta), std::move(request),
                                std::move(progress), kept, used, *report);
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
