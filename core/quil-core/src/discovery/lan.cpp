/*
 * Turns the endpoint's local address into the addresses that peers on the LAN can dial.
 * lan_addresses passes a specific address through; for a wildcard, interface_addresses reads the
 * interfaces with getifaddrs and hands the raw IPv4 list to select_lan_ipv4, which works on values
 * alone and makes no system call.
 */
#include "discovery/lan.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quil::discovery {

namespace ip = boost::asio::ip;

namespace detail {

std::vector<SocketAddress> select_lan_ipv4(const std::vector<ip::address_v4>& found, std::uint16_t port) {
  std::vector<ip::address_v4> kept;
  for (const auto& a : found) {
    const auto b = a.to_bytes();
    if (b[0] == 127) continue;                 // loopback
    if (b[0] == 169 && b[1] == 254) continue;  // link-local
    if (a.is_unspecified()) continue;
    kept.push_back(a);
  }
  // address_v4 orders by its value as a number, i.e. by the bytes in network order.
  std::sort(kept.begin(), kept.end());
  // unique drops only neighbouring equals, so the sort has to come first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<SocketAddress> out;
  out.reserve(kept.size());
  for (const auto& a : kept) out.emplace_back(a, port);
  return out;
}

}  // namespace detail

std::vector<SocketAddress> interface_addresses(std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<ip::address_v4> found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must precede the family
    // check.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    ip::address_v4::bytes_type bytes;
    // s_addr is already in network byte order, as bytes_type expects, so no swap is needed.
    std::memcpy(bytes.data(), &sin->sin_addr.s_addr, 4);
    found.emplace_back(bytes);
  }
  ::freeifaddrs(list);
  return detail::select_lan_ipv4(found, port);
}

std::vector<SocketAddress> lan_addresses(const std::optional<SocketAddress>& local) {
  if (!local) return {};
  if (local->address().is_unspecified()) return interface_addresses(local->port());
  return {*local};
}

}  // namespace quil::discovery
