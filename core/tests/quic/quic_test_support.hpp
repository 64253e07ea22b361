// Test helpers for the QUIC tests: foreign credentials the device code never makes.
#pragma once

#include <string>

#include "quic/endpoint.hpp"

namespace quil::test {

// A self-signed ECDSA P-256 certificate and its PKCS#8 key (DER).
quil::quic::Credentials make_ecdsa_credentials();

// The device certificate and a PKCS#8 v1 key (the form every PKCS#8 reader knows), as PEM, for
// programs that read files.
struct PemPair {
  std::string certificate;
  std::string private_key;
};
PemPair device_pem(const quil::quic::Seed& seed);

// A certificate for the device key of `seed` that the device code would never make: another
// DNS name and a validity period long over. Key document in the device's PKCS#8 form.
quil::quic::Credentials odd_ed25519_credentials(const quil::quic::Seed& seed);

// PEM text of DER bytes under a label.
std::string to_pem(const quil::quic::Der& der, const char* label);

}  // namespace quil::test
