/*
 * Opens a listener on the loopback address and runs a coroutine that passes each accepted socket
 * to serve as a separate task, so a slow connection does not hold up the next accept.
 */
#include "server/loopback_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quil::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor, ServeConnection serve) {
  for (;;) {
    tcp::socket sock(asio::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(sock, kTuple);
    if (ec) {
      // Closing the acceptor aborts the pending accept; the is_open test also ends the loop if a
      // different error is reported after the close.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Taken before the move, which leaves sock without its connection.
    auto ex = sock.get_executor();
    auto task = serve(std::move(sock));
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

}  // namespace

std::uint16_t listen_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  // Must come before bind to have an effect on it.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

void spawn_accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor, ServeConnection serve) {
  auto loop = accept_loop(ioc, acceptor, std::move(serve));
  asio::co_spawn(ioc, std::move(loop), asio::detached);
}

}  // namespace quil::test
