// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/receiver.hpp"

#include <atomic>
#include <exception>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/session_store.hpp"
#include "relay/live_session.hpp"
#include "relay/receiver.hpp"
#include "state/app_state.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"

namespace quil::desktop {

namespace asio = boost::asio;

// One started receiver_task: its strand, its cancellation and whether it has ended.
class ReceiverRun : public std::enable_shared_from_this<ReceiverRun> {
 public:
  explicit ReceiverRun(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  // The cancellation is delivered on the task's strand, where its operations run.
  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  bool ended() const { return ended_.load(); }
  void set_ended() { ended_.store(true); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> ended_{false};
};

// One start of a receiver: the slot's epoch it began in, and a lock it holds until it has
// ended, which concurrent starts and waiting tasks take to wait for that end.
class ReceiverStart {
 public:
  explicit ReceiverStart(std::uint64_t epoch) : epoch_(epoch), held_(std::move(*done_.try_lock())) {}
  std::uint64_t epoch() const { return epoch_; }
  asio::awaitable<void> wait() {
    auto locking = done_.lock();
    auto guard = co_await std::move(locking);
  }
  void finish() { held_.release(); }

 private:
  const std::uint64_t epoch_;
  AsyncMutex done_;
  AsyncMutex::Guard held_;
};

struct ReceiverSlotAccess {
  static std::mutex& mu(AppState& s) { return s.slot_mu_; }
  static std::shared_ptr<client::CoreClient>& client(AppState& s) { return s.slot_client_; }
  static std::shared_ptr<ReceiverRun>& task(AppState& s) { return s.slot_task_; }
  static std::shared_ptr<api::ApiClient>& api(AppState& s) { return s.slot_api_; }
  static std::shared_ptr<ReceiverStart>& start(AppState& s) { return s.slot_start_; }
  static std::uint64_t& start_epoch(AppState& s) { return s.start_epoch_; }
  static std::uint64_t& session_epoch(AppState& s) { return s.session_epoch_; }
};

namespace {

using Slot = ReceiverSlotAccess;

void close_client(const std::shared_ptr<client::CoreClient>& client) {
  client->endpoint.endpoint.close(0, "shutdown");
  if (client->mdns) client->mdns->stop_discovery();
  // Transfers still waiting for the user's answer end declined and let the client go.
  client->stop();
}

// What leaves the slot at a stop or at the end of a session.
struct Taken {
  std::shared_ptr<client::CoreClient> client;
  std::shared_ptr<ReceiverRun> task;
  std::shared_ptr<api::ApiClient> api;  // only when the session ends
};

// Takes the running receiver out and supersedes any start under way; with `session`, the
// session's API client too, and the launch's retries end. With `only`, nothing happens unless
// the slot holds that client.
Taken take_slot(AppState& state, bool session, const std::shared_ptr<client::CoreClient>& only = nullptr) {
  std::lock_guard l(Slot::mu(state));
  if (only && Slot::client(state) != only) return {};
  Taken t;
  ++Slot::start_epoch(state);
  t.client = std::exchange(Slot::client(state), nullptr);
  t.task = std::exchange(Slot::task(state), nullptr);
  if (session) {
    ++Slot::session_epoch(state);
    t.api = std::exchange(Slot::api(state), nullptr);
  }
  return t;
}

// The local session's end once the slot content is out (or was never there): the API client
// no longer writes the session file, so a task that still holds it cannot bring it back.
asio::awaitable<void> finish_local_session(AppHandle app, Taken taken) {
  if (taken.client) close_client(taken.client);
  if (taken.api) {
    auto detaching = taken.api->stop_saving_session();
    co_await std::move(detaching);
  }
  if (taken.client && taken.client->api != taken.api) {
    auto detaching = taken.client->api->stop_saving_session();
    co_await std::move(detaching);
  }
  const auto path = app.state->session_path();
  auto removing = run_blocking([path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
  });
  co_await std::move(removing);
  remove_send_to_shortcuts(app);
  emit_session_ended(app);
  show_main_window(app);
}

asio::awaitable<void> receiver_task(AppHandle app, std::shared_ptr<client::CoreClient> client,
                                    std::shared_ptr<ReceiverRun> run) {
  auto sink = client_event_sink(app, client);
  std::optional<CoreError> ended;
  try {
    auto running = relay::run_receiver(client, std::move(sink), relay::ReceiverHooks{},
                                       app.state->receiver_tuning().live_session);
    ended = co_await std::move(running);
  } catch (const std::exception&) {
    // Cancelled by stop_receiver: run_receiver has shut the client down.
  }
  run->set_ended();
  if (!ended || !relay::is_fatal(*ended)) co_return;
  if (const auto& hook = app.state->receiver_tuning().on_receiver_ended) hook();
  // Only while the slot still holds this task's client: a newer receiver and its fresh
  // "session.json" are never touched by an old task's clean-up.
  auto taken = take_slot(*app.state, true, client);
  if (!taken.client) co_return;
  auto finishing = finish_local_session(app, std::move(taken));
  co_await std::move(finishing);
  notify(app, std::string(relay::kRevokedTitle), std::string(relay::kRevokedBody));
}

asio::awaitable<Result<std::shared_ptr<api::ApiClient>>> load_session_client(std::filesystem::path path,
                                                                             api::ApiOptions options) {
  // The file is read on the blocking pool; the client (and its TLS context) is made here, on
  // the runtime that will use it.
  auto loading = run_blocking([path]() { return crypto::load_session(path); });
  auto loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return std::move(loaded).error();
  if (!loaded.value()) co_return std::shared_ptr<api::ApiClient>();
  co_return api::ApiClient::from_session(std::move(*loaded.value()), path, std::move(options));
}

// Ends a start whatever way it ends: the slot no longer names it, and its waiters go on.
struct StartEnd {
  AppState& state;
  std::shared_ptr<ReceiverStart> start;
  ~StartEnd() {
    {
      std::lock_guard l(Slot::mu(state));
      if (Slot::start(state) == start) Slot::start(state).reset();
    }
    start->finish();
  }
};

// Whether the start began in `epoch` is still the slot's own (no stop came since).
bool current(AppState& state, std::uint64_t epoch) {
  std::lock_guard l(Slot::mu(state));
  return Slot::start_epoch(state) == epoch;
}

// The work of one start, outside the slot's lock; `api` is the session's API client, or null
// when there is none yet.
asio::awaitable<Result<bool>> run_start(AppHandle app, std::shared_ptr<ReceiverStart> mine,
                                        std::shared_ptr<api::ApiClient> api) {
  auto state = app.state;
  StartEnd ending{*state, mine};
  const auto& tuning = state->receiver_tuning();
  if (!api) {
    auto loading = load_session_client(state->session_path(), tuning.api);
    auto loaded = co_await std::move(loading);
    if (!current(*state, mine->epoch())) co_return false;
    if (!loaded.ok()) co_return std::move(loaded).error();
    if (!loaded.value()) co_return false;
    std::lock_guard l(Slot::mu(*state));
    if (Slot::start_epoch(*state) != mine->epoch()) co_return false;
    // The first start of a session makes its token holder; every later one uses it.
    if (!Slot::api(*state)) Slot::api(*state) = loaded.value();
    api = Slot::api(*state);
  }

  auto options = state->receiver_options(state->settings_snapshot());
  auto starting = relay::start_receiving_client(std::move(options), api, state->identity(), tuning.engine);
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    if (!current(*state, mine->epoch())) co_return false;
    co_return std::move(started).error();
  }
  auto client = std::move(started).value();

  bool stored = false;
  {
    std::lock_guard l(Slot::mu(*state));
    if (Slot::start_epoch(*state) == mine->epoch()) {
      client->set_policy(state->settings_snapshot().accept_policy);
      auto run = std::make_shared<ReceiverRun>(app.executor);
      auto body = receiver_task(app, client, run);
      asio::co_spawn(run->strand(), std::move(body), asio::bind_cancellation_slot(run->slot(), asio::detached));
      Slot::client(*state) = client;
      Slot::task(*state) = std::move(run);
      stored = true;
    }
  }
  if (!stored) {
    // A stop came while this start ran: what it made goes.
    close_client(client);
    co_return false;
  }
  refresh_send_to_shortcuts(app, client->device_list());
  co_return true;
}

// A start that gives way to a running receiver or to a start under way, for the session of
// `session` when given.
asio::awaitable<Result<bool>> start_for(AppHandle app, std::optional<std::uint64_t> session) {
  auto state = app.state;
  for (;;) {
    std::shared_ptr<ReceiverStart> under_way;
    std::shared_ptr<ReceiverStart> mine;
    std::shared_ptr<client::CoreClient> ended;
    std::shared_ptr<api::ApiClient> api;
    {
      std::lock_guard l(Slot::mu(*state));
      if (session && *session != Slot::session_epoch(*state)) co_return false;
      auto& task = Slot::task(*state);
      if (Slot::client(*state) && task && !task->ended()) co_return true;
      auto& start = Slot::start(*state);
      if (start && start->epoch() == Slot::start_epoch(*state)) {
        under_way = start;
      } else {
        // An ended receiver: its endpoint is already closed; it must not count as running.
        ended = std::exchange(Slot::client(*state), nullptr);
        task.reset();
        mine = std::make_shared<ReceiverStart>(Slot::start_epoch(*state));
        start = mine;
        api = Slot::api(*state);
      }
    }
    if (under_way) {
      auto waiting = under_way->wait();
      co_await std::move(waiting);
      continue;
    }
    if (ended) close_client(ended);
    auto running = run_start(app, std::move(mine), std::move(api));
    co_return co_await std::move(running);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<client::CoreClient>> AppState::current_client() {
  std::lock_guard l(slot_mu_);
  co_return slot_client_;
}

asio::awaitable<Result<bool>> start_receiver(AppHandle app) {
  auto starting = start_for(std::move(app), std::nullopt);
  co_return co_await std::move(starting);
}

asio::awaitable<Result<bool>> restart_receiver(AppHandle app) {
  auto state = app.state;
  Taken old;
  std::shared_ptr<ReceiverStart> mine;
  std::shared_ptr<api::ApiClient> api;
  {
    std::lock_guard l(Slot::mu(*state));
    ++Slot::start_epoch(*state);
    old.client = std::exchange(Slot::client(*state), nullptr);
    old.task = std::exchange(Slot::task(*state), nullptr);
    mine = std::make_shared<ReceiverStart>(Slot::start_epoch(*state));
    Slot::start(*state) = mine;
    api = Slot::api(*state);
  }
  if (old.task) old.task->cancel();
  if (old.client) close_client(old.client);
  auto running = run_start(app, std::move(mine), std::move(api));
  co_return co_await std::move(running);
}

asio::awaitable<void> stop_receiver(AppHandle app) {
  auto taken = take_slot(*app.state, false);
  if (taken.task) taken.task->cancel();
  if (taken.client) close_client(taken.client);
  co_return;
}

asio::awaitable<void> close_receiver(AppHandle app) {
  auto stopping = stop_receiver(app);
  co_await std::move(stopping);
  std::shared_ptr<api::ApiClient> api;
  {
    std::lock_guard l(Slot::mu(*app.state));
    api = std::exchange(Slot::api(*app.state), nullptr);
  }
}

asio::awaitable<void> end_local_session(AppHandle app) {
  auto taken = take_slot(*app.state, true);
  auto finishing = finish_local_session(app, std::move(taken));
  co_await std::move(finishing);
}

asio::awaitable<void> end_session_of(AppHandle app, std::shared_ptr<api::ApiClient> api) {
  Taken taken;
  {
    auto& state = *app.state;
    std::lock_guard l(Slot::mu(state));
    if (!api || Slot::api(state) != api) co_return;
    ++Slot::start_epoch(state);
    ++Slot::session_epoch(state);
    taken.client = std::exchange(Slot::client(state), nullptr);
    taken.task = std::exchange(Slot::task(state), nullptr);
    taken.api = std::exchange(Slot::api(state), nullptr);
  }
  // The session is over: its live session has nothing more to report.
  if (taken.task) taken.task->cancel();
  auto finishing = finish_local_session(app, std::move(taken));
  co_await std::move(finishing);
}

std::uint64_t session_epoch(const AppHandle& app) {
  std::lock_guard l(Slot::mu(*app.state));
  return Slot::session_epoch(*app.state);
}

void end_session_retries(const AppHandle& app) {
  std::lock_guard l(Slot::mu(*app.state));
  ++Slot::session_epoch(*app.state);
}

asio::awaitable<void> replace_session(AppHandle app, std::shared_ptr<api::ApiClient> api) {
  Taken old;
  {
    auto& state = *app.state;
    std::lock_guard l(Slot::mu(state));
    ++Slot::start_epoch(state);
    ++Slot::session_epoch(state);
    old.client = std::exchange(Slot::client(state), nullptr);
    old.task = std::exchange(Slot::task(state), nullptr);
    old.api = std::exchange(Slot::api(state), std::move(api));
  }
  if (old.task) old.task->cancel();
  if (old.client) close_client(old.client);
  if (old.api) {
    auto detaching = old.api->stop_saving_session();
    co_await std::move(detaching);
  }
}

asio::awaitable<std::shared_ptr<client::CoreClient>> client_after_restart(AppHandle app,
                                                                          std::shared_ptr<client::CoreClient> stopped) {
  auto& state = *app.state;
  for (;;) {
    std::shared_ptr<ReceiverStart> under_way;
    {
      std::lock_guard l(Slot::mu(state));
      const auto& held = Slot::client(state);
      const auto& task = Slot::task(state);
      if (held && held != stopped && task && !task->ended()) co_return held;
      under_way = Slot::start(state);
    }
    if (!under_way) co_return nullptr;
    auto waiting = under_way->wait();
    co_await std::move(waiting);
  }
}

bool is_transient_start_failure(const CoreError& e) {
  if (e.is(ErrorKind::Http) || e.is(ErrorKind::WebSocket)) return true;
  return e.is(ErrorKind::Api) && e.api_status() >= 500;
}

namespace {

asio::awaitable<void> keep_starting(AppHandle app, std::uint64_t session) {
  const auto& tuning = app.state->receiver_tuning();
  auto wait = tuning.start_retry_first;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(wait);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    wait = std::min(wait * 2, tuning.start_retry_max);

    std::error_code ec;
    if (!std::filesystem::exists(app.state->session_path(), ec)) co_return;
    auto starting = start_for(app, session);
    auto started = co_await std::move(starting);
    if (started.ok()) co_return;  // running now, the session is gone, or it changed
    const CoreError& e = started.error();
    if (relay::is_fatal(e)) {
      log::warn(kStateLogTarget, "could not start receiver", {{"error", e.display()}});
      if (session != session_epoch(app)) co_return;  // a newer session is not this one's to end
      auto ending = end_local_session(app);
      co_await std::move(ending);
      notify(app, std::string(relay::kRevokedTitle), std::string(relay::kRevokedBody));
      co_return;
    }
    if (!is_transient_start_failure(e)) {
      log::warn(kStateLogTarget, "could not start receiver", {{"error", e.display()}});
      co_return;
    }
  }
}

}  // namespace

void start_receiver_in_background(const AppHandle& app, std::uint64_t session) {
  auto body = keep_starting(app, session);
  asio::co_spawn(asio::make_strand(app.executor), std::move(body), asio::detached);
}

}  // namespace quil::desktop
