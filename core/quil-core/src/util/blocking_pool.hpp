// The pool for blocking work (file reads, writes, renames, hashing of whole files).
//
// Contract
// - blocking_pool() is the process-wide pool, made on first use with as many threads as the
//   machine has cores (at least 4), so that file work never stalls the network loop.
// - `co_await run_blocking(fn)` runs fn on the pool and resumes the caller on its own executor
//   with fn's result. fn must not throw: failures are values. Until the result is handed over
//   the work counts as outstanding work of the caller's executor (its event loop does not run
//   out of work meanwhile).
// - Work on the pool holds a BlockingWork token; wait_for_blocking_work() waits until no such
//   work is under way. An event loop that is stopped (not run out of work) must wait for it
//   before its context is destroyed: the work may still hand a result to that context.
// - run_in_parts(n, helpers, part) calls part(i) once for each i in [0, n), on the calling
//   thread and on up to `helpers` pool threads at once, and returns when every call is done.
//   The caller takes the parts that no pool thread has started, so a pool that is busy (or a
//   caller that is itself pool work) only makes it serial, never stuck. part must not throw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <type_traits>
#include <utility>

namespace quil {

boost::asio::thread_pool& blocking_pool();

// Counts one piece of pool work while it exists (move-only).
class BlockingWork {
 public:
  BlockingWork();
  BlockingWork(BlockingWork&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  BlockingWork& operator=(BlockingWork&&) = delete;
  BlockingWork(const BlockingWork&) = delete;
  ~BlockingWork() { done(); }
  // Ends the count early (after the work's last touch of anything outside it).
  void done();

 private:
  bool live_ = true;
};

// Waits until no BlockingWork exists.
void wait_for_blocking_work();

void run_in_parts(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& part);

// Not a coroutine itself: g++ 12 destroys a temporary argument of a coroutine twice when the
// call sits inside a co_await expression (`co_await run_blocking([p] {...})`), and also a
// function object handed to co_spawn. The work travels as an initiation argument instead,
// and the result comes back through the completion handler on the caller's executor.
namespace detail {
template <typename R>
struct BlockingSignature {
  using type = void(R);
};
template <>
struct BlockingSignature<void> {
  using type = void();
};
}  // namespace detail

template <typename F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), typename detail::BlockingSignature<R>::type>(
      [](auto handler, F work) {
        std::optional guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler)));
        boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                            guard = std::move(guard), token = BlockingWork()]() mutable {
          {
            auto ex = guard->get_executor();
            if constexpr (std::is_void_v<R>) {
              work();
              boost::asio::post(ex, std::move(handler));
            } else {
              boost::asio::post(ex, boost::asio::append(std::move(handler), work()));
            }
          }
          // Every copy of the caller's executor goes before the token: once no work is counted
          // its context may be destroyed, and a strand's last copy still locks that context's
          // strand service as it goes.
          guard.reset();
          token.done();
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace quil
