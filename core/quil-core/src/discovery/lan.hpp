// The addresses at which peers on the LAN can reach this device's QUIC endpoint.
//
// Contract
// - interface_addresses(port): every IPv4 address of the host's interfaces except 127.0.0.0/8,
//   169.254.0.0/16 and 0.0.0.0, each with the port, sorted (address as a number, then port),
//   without duplicates. IPv6 is never listed. When the interfaces cannot be listed: empty.
// - lan_addresses(local): for the endpoint's local address (nullopt when the endpoint cannot
//   tell it): empty for nullopt; interface_addresses(its port) when it is 0.0.0.0 or ::; the
//   address itself otherwise. Never fails.
// - Synchronous, thread-safe, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quil::discovery {

using SocketAddress = boost::asio::ip::udp::endpoint;

std::vector<SocketAddress> interface_addresses(std::uint16_t port);
std::vector<SocketAddress> lan_addresses(const std::optional<SocketAddress>& local);

namespace detail {
// The filter, order and de-duplication of interface_addresses over given IPv4 addresses.
std::vector<SocketAddress> select_lan_ipv4(const std::vector<boost::asio::ip::address_v4>& found,
                                           std::uint16_t port);
}  // namespace detail

}  // namespace quil::discovery
