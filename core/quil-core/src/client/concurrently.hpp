// Running two awaitables of one task at the same time (the transfer pipelines: one chunk on
// the network while the next or previous one is on the disk), for result types that need not
// be default-constructible.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quil::client::detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

// Both results, once both have completed.
template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> concurrently(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [x, y] = co_await (as_optional(std::move(a)) && as_optional(std::move(b)));
  co_return std::pair<A, B>(std::move(*x), std::move(*y));
}

// Both, once both have completed.
inline boost::asio::awaitable<void> concurrently(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}

}  // namespace quil::client::detail
