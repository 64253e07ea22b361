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

struct ReceiverSlotAccess {
  static AsyncMutex& lock(AppState& s) { return s.slot_lock_; }
  static std::shared_ptr<client::CoreClient>& client(AppState& s) { return s.slot_client_; }
  static std::shared_ptr<ReceiverRun>& task(AppState& s) { return s.slot_task_; }
};

namespace {

using Slot = ReceiverSlotAccess;

void close_client(const std::shared_ptr<client::CoreClient>& client) {
  client->endpoint.endpoint.close(0, "shutdown");
  if (client->mdns) client->mdns->stop_discovery();
  // Transfers still waiting for the user's answer end declined and let the client go.
  client->stop();
}

// A client taken out of the slot: closed, and kept from saving the session file again, so a
// task that still holds it cannot bring the file back.
asio::awaitable<void> retire_client(std::shared_ptr<client::CoreClient> client) {
  close_client(client);
  auto detaching = client->api->stop_saving_session();
  co_await std::move(detaching);
}

// Takes the slot's content out when `only` is null or is the client the slot holds.
asio::awaitable<std::pair<std::shared_ptr<client::CoreClient>, std::shared_ptr<ReceiverRun>>> take_slot(
    std::shared_ptr<AppState> state, std::shared_ptr<client::CoreClient> only) {
  auto locking = Slot::lock(*state).lock();
  auto guard = co_await std::move(locking);
  auto& held = Slot::client(*state);
  if (only && held != only) co_return std::pair<std::shared_ptr<client::CoreClient>, std::shared_ptr<ReceiverRun>>{};
  co_return std::pair{std::exchange(held, nullptr), std::exchange(Slot::task(*state), nullptr)};
}

// The local session's end once the slot content is out (or was never there).
asio::awaitable<void> finish_local_session(AppHandle app, std::shared_ptr<client::CoreClient> client) {
  if (client) {
    auto retiring = retire_client(client);
    co_await std::move(retiring);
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
  auto taking = take_slot(app.state, client);
  auto [held, task] = co_await std::move(taking);
  if (!held) co_return;
  auto finishing = finish_local_session(app, held);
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

}  // namespace

asio::awaitable<std::shared_ptr<client::CoreClient>> AppState::current_client() {
  auto locking = slot_lock_.lock();
  auto guard = co_await std::move(locking);
  co_return slot_client_;
}

asio::awaitable<Result<bool>> start_receiver(AppHandle app) {
  auto state = app.state;
  auto locking = Slot::lock(*state).lock();
  auto guard = co_await std::move(locking);
  auto& held = Slot::client(*state);
  auto& task = Slot::task(*state);
  if (held && task && !task->ended()) co_return true;
  if (held) {
    // An ended receiver: its endpoint is already closed; it must not count as running.
    auto old = std::exchange(held, nullptr);
    task.reset();
    auto retiring = retire_client(old);
    co_await std::move(retiring);
  }

  const auto& tuning = state->receiver_tuning();
  auto loading = load_session_client(state->session_path(), tuning.api);
  auto api = co_await std::move(loading);
  if (!api.ok()) co_return std::move(api).error();
  if (!api.value()) co_return false;

  auto options = state->receiver_options(state->settings_snapshot());
  auto starting = relay::start_receiving_client(std::move(options), api.value(), state->identity(), tuning.engine);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();
  auto client = std::move(started).value();

  client->set_policy(state->settings_snapshot().accept_policy);
  refresh_send_to_shortcuts(app, client->device_list());

  auto run = std::make_shared<ReceiverRun>(app.executor);
  auto body = receiver_task(app, client, run);
  asio::co_spawn(run->strand(), std::move(body), asio::bind_cancellation_slot(run->slot(), asio::detached));
  held = std::move(client);
  task = std::move(run);
  co_return true;
}

asio::awaitable<void> stop_receiver(AppHandle app) {
  auto taking = take_slot(app.state, nullptr);
  auto [client, task] = co_await std::move(taking);
  if (task) task->cancel();
  if (client) {
    auto retiring = retire_client(client);
    co_await std::move(retiring);
  }
}

asio::awaitable<void> end_local_session(AppHandle app) {
  auto taking = take_slot(app.state, nullptr);
  auto [client, task] = co_await std::move(taking);
  auto finishing = finish_local_session(app, client);
  co_await std::move(finishing);
}

bool is_transient_start_failure(const CoreError& e) {
  if (e.is(ErrorKind::Http) || e.is(ErrorKind::WebSocket)) return true;
  return e.is(ErrorKind::Api) && e.api_status() >= 500;
}

namespace {

asio::awaitable<void> keep_starting(AppHandle app) {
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
    auto starting = start_receiver(app);
    auto started = co_await std::move(starting);
    if (started.ok()) co_return;  // running now, or the session is gone
    const CoreError& e = started.error();
    if (relay::is_fatal(e)) {
      log::warn(kStateLogTarget, "could not start receiver", {{"error", e.display()}});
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

void start_receiver_in_background(const AppHandle& app) {
  auto body = keep_starting(app);
  asio::co_spawn(asio::make_strand(app.executor), std::move(body), asio::detached);
}

}  // namespace quil::desktop
