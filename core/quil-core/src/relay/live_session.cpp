#include "relay/live_session.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "api/ws_client.hpp"
#include "client/client.hpp"
#include "records/server_message.hpp"
#include "relay/live_message.hpp"

namespace quil::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool is_fatal(const CoreError& e) {
  return e.is(ErrorKind::NotLoggedIn) || e.is(ErrorKind::DeviceRevoked) || e.is_api_code("device_revoked") ||
         e.is_api_code("invalid_refresh_token");
}

namespace {

// ---- What the session asks of the API client ----

asio::awaitable<std::string> server_address(api::ApiClient& api) {
  Session s = co_await api.session_snapshot();
  co_return std::move(s.server_url);
}

asio::awaitable<Result<std::string>> access_token(api::ApiClient& api) {
  co_return co_await api.access_token();
}

asio::awaitable<Result<std::vector<Transfer>>> uploaded_transfers(api::ApiClient& api) {
  co_return co_await api.fetch_transfers(false, TransferState::Uploaded);
}

asio::awaitable<Status> probe(api::ApiClient& api) {
  auto r = co_await api.fetch_devices();
  if (!r.ok()) co_return std::move(r).error();
  co_return ok_status();
}

std::vector<std::string> root_certificates(api::ApiClient& api, const LiveSessionOptions& o) {
  std::vector<std::string> roots = o.extra_root_certificates;
  for (const auto& pem : api.http()->settings().extra_root_certificates) roots.push_back(pem);
  return roots;
}

// ---- The session ----

// How one connection ended.
struct Ending {
  bool clean = false;
  std::optional<CoreError> error;  // when not clean
};

Ending failed(CoreError e) { return Ending{false, std::move(e)}; }

class Session {
 public:
  Session(std::shared_ptr<client::CoreClient> client, std::string device_id, EventSink sink,
          LiveSessionOptions options, asio::any_io_executor task_executor)
      : client_(std::move(client)),
        api_(client_->api),
        device_id_(std::move(device_id)),
        sink_(std::move(sink)),
        options_(std::move(options)),
        task_executor_(std::move(task_executor)),
        rng_(std::random_device{}()) {}

  asio::awaitable<CoreError> run() {
    auto delay = options_.first_backoff;
    for (;;) {
      Ending end;
      auto conn = co_await attempt();
      if (!conn.ok()) {
        end = failed(std::move(conn).error());
      } else {
        end = co_await serve(**conn);
        conn->reset();  // drop the connection before anything else happens
      }

      if (end.clean) {
        emit(CoreEvent::Disconnected{"connection closed"});
        delay = options_.first_backoff;
      } else {
        if (is_fatal(*end.error)) co_return std::move(*end.error);
        Status p = co_await probe(*api_);
        if (!p.ok() && is_fatal(p.error())) co_return std::move(p).error();
        emit(CoreEvent::Disconnected{end.error->display()});
      }

      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(delay);
      co_await timer.async_wait(asio::use_awaitable);
      delay = std::min(delay * 2, options_.max_backoff);
    }
  }

 private:
  void emit(CoreEvent e) {
    if (sink_) sink_(std::move(e));
  }

  // Address, token and handshake of one attempt.
  asio::awaitable<Result<std::unique_ptr<api::WsConnection>>> attempt() {
    const std::string server = co_await server_address(*api_);
    const std::string address = api::live_session_url(server);
    auto url = api::parse_ws_url(address);
    if (!url.ok()) co_return std::move(url).error();
    auto token = co_await access_token(*api_);
    if (!token.ok()) co_return std::move(token).error();
    auto header = api::bearer_authorization(*token);
    if (!header.ok()) co_return std::move(header).error();
    api::WsSettings settings;
    settings.handshake_timeout = options_.handshake_timeout;
    settings.extra_root_certificates = root_certificates(*api_, options_);
    // Coroutine calls with by-value arguments stay outside co_await expressions (g++ 12).
    auto connecting = api::WsConnection::connect(std::move(*url), std::move(*header), std::move(settings));
    co_return co_await std::move(connecting);
  }

  asio::awaitable<void> refresh_devices() {
    auto list = co_await client::refresh_device_list(client_);
    if (!list.ok()) co_return;  // the connection stays up; the next notice tries again
    std::vector<std::string> ids;
    ids.reserve(list->size());
    for (const auto& d : *list) ids.push_back(d.id);
    emit(CoreEvent::DevicesChanged{std::move(ids)});
  }

  void start(Transfer t) {
    start_incoming_transfer(task_executor_, client_, std::move(t), sink_, options_.transfers);
  }

  // Fetches the transfers waiting for this device and starts each one.
  asio::awaitable<Status> fetch_transfers() {
    auto list = co_await uploaded_transfers(*api_);
    if (!list.ok()) co_return std::move(list).error();
    for (auto& t : *list) start(std::move(t));
    co_return ok_status();
  }

  // The opening and the loop of one open connection.
  asio::awaitable<Ending> serve(api::WsConnection& conn) {
    emit(CoreEvent::Connected{});

    std::vector<std::string> addresses;
    for (const auto& a : client_->lan_addresses()) {
      const auto ip = a.address();
      addresses.push_back(ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(a.port())
                                     : ip.to_string() + ":" + std::to_string(a.port()));
    }
    auto hello = write_hello(addresses);
    if (!hello.ok()) co_return failed(CoreError::websocket(hello.error().display()));
    auto sending = conn.send_text(std::move(*hello));
    Status sent = co_await std::move(sending);
    if (!sent.ok()) co_return failed(std::move(sent).error());

    co_await refresh_devices();

    Status fetched = co_await fetch_transfers();
    if (!fetched.ok()) co_return failed(std::move(fetched).error());

    // Both tickers start now; the poll's first tick is taken at once, the ping's is pending.
    const auto t0 = Clock::now();
    auto ping_due = t0;
    auto poll_due = t0 + options_.poll_period;

    enum Source { Ping = 0, Poll = 1, Frame = 2 };
    for (;;) {
      const auto now = Clock::now();
      const bool ready[3] = {now >= ping_due, now >= poll_due, conn.has_event()};
      if (!ready[Ping] && !ready[Poll] && !ready[Frame]) {
        co_await conn.wait_until(std::min(ping_due, poll_due));
        continue;
      }
      const int first = static_cast<int>(rng_() % 3);
      int chosen = first;
      for (int i = 0; i < 3; ++i) {
        chosen = (first + i) % 3;
        if (ready[chosen]) break;
      }

      if (chosen == Ping) {
        ping_due += options_.ping_period;
        auto sending = conn.send_text(write_ping());
        Status s = co_await std::move(sending);
        if (!s.ok()) co_return failed(std::move(s).error());
      } else if (chosen == Poll) {
        poll_due += options_.poll_period;
        Status s = co_await fetch_transfers();
        (void)s;  // a failed poll waits for the next tick
      } else {
        auto event = conn.try_next();
        if (!event) continue;
        if (event->kind == api::WsEvent::Kind::Closed) co_return Ending{true, std::nullopt};
        if (event->kind == api::WsEvent::Kind::Failed) co_return failed(std::move(*event->error));
        auto ended = co_await handle_text(event->text);
        if (ended) co_return std::move(*ended);
      }
    }
  }

  // One text frame; gives an ending when the frame ends the connection.
  asio::awaitable<std::optional<Ending>> handle_text(const std::string& text) {
    auto action = live_action(text, device_id_);
    using Kind = LiveAction::Kind;
    if (action.kind == Kind::RefreshDevices) {
      co_await refresh_devices();
    } else if (action.kind == Kind::StartTransfer) {
      start(std::move(*action.transfer));
    } else if (action.kind == Kind::OutgoingCompleted) {
      emit(CoreEvent::OutgoingCompleted{std::move(action.transfer_id)});
    } else if (action.kind == Kind::EndRevoked) {
      co_return failed(CoreError::device_revoked());
    }
    co_return std::nullopt;
  }

  std::shared_ptr<client::CoreClient> client_;
  std::shared_ptr<api::ApiClient> api_;
  std::string device_id_;
  EventSink sink_;
  LiveSessionOptions options_;
  asio::any_io_executor task_executor_;
  std::minstd_rand rng_;
};

asio::awaitable<std::optional<CoreError>> run_on_strand(std::shared_ptr<Session> session) {
  co_return co_await session->run();
}

}  // namespace

asio::awaitable<CoreError> run_live_session(std::shared_ptr<client::CoreClient> client, std::string device_id,
                                            EventSink sink, LiveSessionOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(client), std::move(device_id), std::move(sink),
                                           std::move(options), ex);
  // The connection's reader and the session loop share one strand.
  auto strand = asio::make_strand(ex);
  // The caller's cancellation reaches the session on that strand, never from the caller's
  // thread while the session runs there: it is re-emitted on the strand from a signal that
  // both sides keep alive.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto task = run_on_strand(session);
  auto spawned = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  std::optional<std::optional<CoreError>> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await std::move(spawned));
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(**result);
}

}  // namespace quil::relay
