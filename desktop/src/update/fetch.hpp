// Asking the update server: a GET that follows redirects, and a time limit for a whole piece
// of work.
//
// Contract
// - get_following(client, url, headers): sends a GET and follows at most kMaxRedirects
//   redirects (statuses 301, 302, 303, 307 and 308 with a Location, resolved against the
//   address that answered), every one of them to an https address only, each with the same
//   headers. The first answer that is not such a redirect is given back whatever its status
//   (the caller judges it). Failures: the HTTP client's display text; "the update server
//   redirected more than 5 times"; "the update server redirected to an address that is not
//   https: <address>".
// - resolve_location(base, location): the absolute address a Location names: as it is when
//   it has a scheme, else with the base's scheme ("//host/path"), origin ("/path") or folder
//   ("name"); the fragment is dropped.
// - within(executor, limit, work): runs work, and cancels it once `limit` has passed
//   (counted from the call); nothing when the limit came first. The work must end when it
//   is cancelled (the HTTP client's sends and reads do).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http_client.hpp"
#include "update/outcome.hpp"

namespace quil::desktop::update {

inline constexpr int kMaxRedirects = 5;

std::string resolve_location(std::string_view base, std::string_view location);

boost::asio::awaitable<Outcome<api::HttpResponse>> get_following(std::shared_ptr<api::HttpClient> client,
                                                                  std::string url,
                                                                  std::vector<api::Header> headers);

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
inline boost::asio::awaitable<void> sleep_for(boost::asio::any_io_executor executor,
                                              std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(executor, limit);
  auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)co_await std::move(waiting);
}
}  // namespace detail

template <typename T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::any_io_executor executor,
                                                std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto guarded = detail::as_optional(std::move(work));
  auto timer = detail::sleep_for(executor, limit);
  auto raced = co_await (std::move(guarded) || std::move(timer));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace quil::desktop::update
