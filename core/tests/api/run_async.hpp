// Runs one coroutine to its end on an io_context served by a few threads, for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace quil::test {

template <typename T>
T run_async(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw, int threads = 3) {
  // An optional, so T need not be default-constructible.
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        try {
          out.emplace(co_await std::move(aw));
        } catch (...) {
          failure = std::current_exception();
        }
      },
      boost::asio::detached);
  // A context that ran out of work stays stopped, and run() would return at once; this lets one
  // context serve several calls in turn.
  ioc.restart();
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  // Joined before the result is read, so no handler can still be using these locals.
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace quil::test
