/*
 * Builds certificates and key documents with GnuTLS directly, so that the tests can present
 * credentials that differ from the device's own in key type, name or dates. The two Ed25519
 * builders start from make_device_certificate to get the public key of the seed and then import
 * the raw key pair into GnuTLS. Buffers that GnuTLS allocates are copied into Der or string values
 * and then freed, so callers own plain values. Failures that are checked end in
 * std::runtime_error.
 */
#include "quic_test_support.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace quil::test {

// The key is new on each call, so two results never stand for the same identity. Name and dates
// are plausible, which leaves the key type as the reason for a refusal.
quil::quic::Credentials make_ecdsa_credentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  if (gnutls_x509_privkey_init(&key) < 0 || gnutls_x509_crt_init(&crt) < 0)
    throw std::runtime_error("gnutls init");
  // The macro packs the curve into the bits argument, which selects P-256 itself and not merely a
  // key size.
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
    throw std::runtime_error("generate");
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  // Starting an hour back tolerates small clock differences; the certificate then lasts one more
  // day.
  gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "ecdsa", 5);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "quil", 4, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  // Subject and issuer are the same object, which makes it self-signed. Signing comes last because
  // the signature covers the fields set above.
  if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0)
    throw std::runtime_error("sign");
  gnutls_datum_t c{}, k{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &c);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &k);
  // Copies the exported bytes before the GnuTLS buffers are freed below.
  quil::quic::Credentials out{quil::quic::Der(c.data, c.data + c.size),
                              quil::quic::Der(k.data, k.data + k.size)};
  gnutls_free(c.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// The certificate is the device's own, but the key is exported again by GnuTLS instead of reusing
// the device's key document, to get the plain form.
PemPair device_pem(const quil::quic::Seed& seed) {
  auto cert = quil::quic::make_device_certificate(seed);
  if (!cert) throw std::runtime_error("certificate");
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  // gnutls_datum_t has no const variant, hence the cast; the import only reads the seed. Seed and
  // public key are 32 bytes each in Ed25519.
  gnutls_datum_t s{const_cast<unsigned char*>(seed.data()), 32};
  gnutls_datum_t p{cert->public_key.data(), 32};
  // An Ed25519 public key is a single value, so the second coordinate is passed as null.
  if (gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &p, nullptr, &s) < 0)
    throw std::runtime_error("import");
  gnutls_datum_t k{};
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &k);
  quil::quic::Der kd(k.data, k.data + k.size);
  gnutls_free(k.data);
  gnutls_x509_privkey_deinit(key);
  return {to_pem(cert->certificate, "CERTIFICATE"), to_pem(kd, "PRIVATE KEY")};
}

quil::quic::Credentials odd_ed25519_credentials(const quil::quic::Seed& seed) {
  auto dev = quil::quic::make_device_certificate(seed);
  if (!dev) throw std::runtime_error("certificate");
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t s{const_cast<unsigned char*>(seed.data()), 32};
  gnutls_datum_t p{dev->public_key.data(), 32};
  gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &p, nullptr, &s);
  unsigned char serial[] = {7};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, 946684800);   // 2000-01-01
  gnutls_x509_crt_set_expiration_time(crt, 978307200);   // 2001-01-01, long expired
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "elsewhere", 9);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "elsewhere.example", 17,
                                       GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  // Ed25519 fixes its own hash, so no digest is named and GnuTLS picks the fitting one.
  if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0) < 0)
    throw std::runtime_error("sign");
  gnutls_datum_t c{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &c);
  // The device's key document can be reused unchanged, because the new certificate was made from
  // the same seed and so carries the matching public key.
  quil::quic::Credentials out{quil::quic::Der(c.data, c.data + c.size), dev->private_key};
  gnutls_free(c.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// The label appears in the BEGIN and END lines, so it must name the kind of content, such as
// "CERTIFICATE".
std::string to_pem(const quil::quic::Der& der, const char* label) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  if (gnutls_pem_base64_encode2(label, &in, &out) < 0) throw std::runtime_error("pem");
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

}  // namespace quil::test
