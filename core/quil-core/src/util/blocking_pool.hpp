// The pool for blocking work (file reads, writes, renames, hashing of whole files).
//
// Contract
// - blocking_pool() is the process-wide pool, made on first use with as many threads as the
//   machine has cores (at least 4), so that file work never stalls the network loop.
// - `co_await run_blocking(fn)` runs fn on the pool and resumes the caller on its own executor
//   with fn's result. fn must not throw: failures are values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace quil {

boost::asio::thread_pool& blocking_pool();

template <typename F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blocking_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
          fn();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // Wrapped in optional: the spawn's completion needs a default-constructible value.
    std::optional<R> r = co_await boost::asio::co_spawn(
        blocking_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(fn());
        },
        boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace quil
