// Candidate addresses of a peer for the direct path: parsing of the reported LAN address
// texts and their fixed order.
//
// - parse_socket_address reads "a.b.c.d:port" (dotted decimal) or "[v6]:port" with an optional
//   numeric "%scope" after the IPv6 address; anything else gives nullopt.
// - order_candidates sorts IPv4 before IPv6; IPv4 by address bytes then port; IPv6 by
//   address bytes, port, then scope id; and drops duplicates.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quil::client {

using SocketAddress = boost::asio::ip::udp::endpoint;

std::optional<SocketAddress> parse_socket_address(std::string_view text);

bool candidate_less(const SocketAddress& a, const SocketAddress& b);

void order_candidates(std::vector<SocketAddress>& candidates);

}  // namespace quil::client
