// Internal to the quic module: whether a datagram's first packet is a client Initial that
// really decrypts, checked without any connection state (RFC 9001, section 5: Initial keys
// come from the destination connection id alone).
//
// The listener asks this before it makes anything for a peer's first packet, so a flood of
// forged Initials costs one key derivation and one failed decryption each. QUIC version 1
// only: for any other version the answer is "unknown" and the caller decides the long way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quil::quic::detail {

enum class InitialCheck { Decrypts, Fails, Unknown };

InitialCheck check_client_initial(const std::uint8_t* data, std::size_t len);

}  // namespace quil::quic::detail
