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


std::string cid_key(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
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
