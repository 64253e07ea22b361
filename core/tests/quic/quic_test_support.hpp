// Test helpers for the QUIC tests: foreign credentials the device code never makes.
#pragma once

#include <string>

#include "quic/endpoint.hpp"

namespace quil::test {

// A self-signed ECDSA P-256 certificate and its PKCS#8 key (DER).
quil::quic::Credentials make_ecdsa_credentials();

// PEM text of a DER certificate / PKCS#8 key, for programs that read files.
std::string to_pem(const quil::quic::Der& der, const char* label);

}  // namespace quil::test
