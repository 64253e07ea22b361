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
  // Three words of the zero-padded key, mixed with a seed of this process: peers choose some
  // of the IDs looked up (and a client its first one), so the buckets must not be theirs to
  // pick. Called twice for every datagram, hence no byte loop.
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    randombytes_buf(&s, sizeof s);
    return s | 1;
  }();
  static_assert(sizeof k.bytes >= 20 && sizeof k.bytes <= 24);
  std::uint64_t w[3] = {0, 0, 0};
  std::memcpy(w, k.bytes.data(), sizeof k.bytes);
  std::uint64_t h = (w[0] ^ seed) * 0x9E3779B97F4A7C15ull;
  h ^= (w[1] + k.len) * 0xC2B2AE3D27D4EB4Full;
  h ^= w[2] * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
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
