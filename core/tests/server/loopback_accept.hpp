// Loopback listening for the test tree's in-process servers (the test server and the desktop
// development host): binding 127.0.0.1 and the accept loop they share.
//
// Contract
// - listen_loopback opens the acceptor on 127.0.0.1:port (0: the system assigns one) with
//   address reuse, starts listening and gives the port it got. Failures throw
//   boost::system::system_error, as Asio's own calls do.
// - spawn_accept_loop starts, on `ioc`, a loop that accepts until the acceptor is closed (a
//   failed accept is skipped). Each connection gets a strand of its own on `ioc`, and
//   serve(socket) runs there, detached. `serve` gives the awaitable of a coroutine function,
//   not a coroutine lambda: g++ 12 destroys a closure handed to co_spawn twice.
// - The loop holds only what it is given: `ioc` and `acceptor` must outlive it, and a loop or
//   connection left suspended when the io_context stops goes with the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace quil::test {

using ServeConnection = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

std::uint16_t listen_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

void spawn_accept_loop(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor, ServeConnection serve);

}  // namespace quil::test
