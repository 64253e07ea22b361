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

namespace detail {
// The pool-side bodies are coroutine functions, not lambdas: g++ 12 destroys a function
// object handed to co_spawn twice (a capture's destructor runs twice), while an awaitable
// made by a coroutine function owns its parameters correctly.
template <typename F>
boost::asio::awaitable<void> run_blocking_void(F fn) {
  fn();
  co_return;
}
template <typename R, typename F>
boost::asio::awaitable<std::optional<R>> run_blocking_value(F fn) {
  co_return std::optional<R>(fn());
}
}  // namespace detail

template <typename F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(blocking_pool().get_executor(), detail::run_blocking_void(std::move(fn)),
                                   boost::asio::use_awaitable);
  } else {
    // Wrapped in optional: the spawn's completion needs a default-constructible value.
    std::optional<R> r = co_await boost::asio::co_spawn(
        blocking_pool().get_executor(), detail::run_blocking_value<R>(std::move(fn)), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace quil
