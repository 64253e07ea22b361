// Awaiting a facility that answers through a callback (a dialog finishing on the GTK thread).
//
// Contract
// - await_callback<T>(start): calls start(done) at once, where done is a
//   std::function<void(T)> that the facility may call from any thread. The coroutine resumes
//   on its own executor with the value, or with nothing when the facility released `done`
//   without calling it (the operation ended without an answer). A second call is ignored.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quil::desktop::commands {

namespace detail {

// The first answer, kept until the waiting side is in place (the wait starts only when the
// coroutine suspends, which may be after the facility answered).
template <class T>
struct CallbackSlot {
  std::mutex mu;
  bool fired = false;
  std::optional<std::optional<T>> early;
  std::function<void(std::optional<T>)> complete;

  void fire(std::optional<T> value) {
    std::function<void(std::optional<T>)> f;
    {
      std::lock_guard l(mu);
      if (fired) return;
      fired = true;
      if (!complete) {
        early.emplace(std::move(value));
        return;
      }
      f = std::move(complete);
    }
    f(std::move(value));
  }
  void wait(std::function<void(std::optional<T>)> f) {
    std::optional<std::optional<T>> value;
    {
      std::lock_guard l(mu);
      if (!early) {
        complete = std::move(f);
        return;
      }
      value = std::move(early);
    }
    f(std::move(*value));
  }
};

// Completes the slot with nothing when the last copy of `done` goes without having been called.
template <class T>
struct CallbackGuard {
  std::shared_ptr<CallbackSlot<T>> slot;
  ~CallbackGuard() {
    if (slot) slot->fire(std::nullopt);
  }
};

}  // namespace detail

template <class T, class Start>
boost::asio::awaitable<std::optional<T>> await_callback(Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::CallbackSlot<T>>();
  auto init = [slot, ex](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto target = asio::get_associated_executor(*h, ex);
    slot->wait([h, target](std::optional<T> value) {
      asio::post(target, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
    });
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(std::move(init),
                                                                                            asio::use_awaitable);
  auto guard = std::make_shared<detail::CallbackGuard<T>>();
  guard->slot = slot;
  std::function<void(T)> done = [guard](T value) { guard->slot->fire(std::move(value)); };
  guard.reset();
  start(std::move(done));
  co_return co_await std::move(waiting);
}

}  // namespace quil::desktop::commands
