// The out-of-line pieces of the endpoint's shared structures and of the small helpers every
// part of the endpoint uses: one definition each, whichever file calls them.
#include "quic/endpoint_internal.hpp"

#include <sodium.h>

namespace quil::quic::detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * 1'000'000ull;
}

void random_bytes(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }


CidKey cid_key(const std::uint8_t* p, std::size_t n) {
  CidKey k;
  k.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, k.bytes.size()));
  std::memcpy(k.bytes.data(), p, k.len);
  return k;
}

std::size_t CidKeyHash::operator()(const CidKey& k) const noexcept {
  // Our own IDs are random; a peer's come from its handshake. FNV-1a spreads either well
  // enough for a table of a few entries per connection.
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ k.len);
}

// The IP address of a peer (without the port) as a map key.
std::string address_key(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return {};
}

asio::execution_context::id CoreRegistry::id;

ConnImpl::ConnImpl(std::shared_ptr<Core> c) : core(std::move(c)), timer(core->strand) {}

}  // namespace quil::quic::detail
