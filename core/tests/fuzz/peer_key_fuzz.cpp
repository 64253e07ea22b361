// Fuzz target: taking the Ed25519 key out of a peer's certificate (DER as it arrives in the
// TLS handshake). Any input gives a 32-byte key or a Certificate error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quic/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = quil::quic::peer_key(std::span<const std::uint8_t>(data, size));
  if (!key.ok() && key.error().kind() != quil::ErrorKind::Certificate) std::abort();
  return 0;
}
