// Internal to the quic module: loading our key documents into GnuTLS.
#pragma once

#include <gnutls/x509.h>

#include "quic/endpoint.hpp"

namespace quil::quic::detail {

// Imports a PKCS#8 DER private key. GnuTLS's own PKCS#8 reader does not know the public-key
// field of the structure's second version, which our device key document carries, so that
// form is recognised here and imported from its raw seed and public key.
int import_private_key(const Der& pkcs8, gnutls_x509_privkey_t key);

}  // namespace quil::quic::detail
