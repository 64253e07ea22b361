// Device certificate, private-key document, peer key extraction and the two verifiers.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "quic/endpoint.hpp"
#include "quic/tls_keys.hpp"

namespace quil::quic {

namespace {

// 1975-01-01T00:00:00Z and 4096-01-01T00:00:00Z in seconds since the epoch.
constexpr std::time_t kNotBefore = 157766400;
// Needs a 64-bit time_t, as the value does not fit in 32 bits.
constexpr std::time_t kNotAfter = 67090118400;

// Frees the handle on every way out of a function; a null handle, as after a failed init, is
// skipped. Copying a guard would free the handle twice.
struct CrtGuard {
  gnutls_x509_crt_t crt = nullptr;
  ~CrtGuard() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct KeyGuard {
  gnutls_x509_privkey_t key = nullptr;
  ~KeyGuard() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

CoreError gnutls_cert_error(int rc) { return CoreError::certificate(gnutls_strerror(rc)); }

constexpr std::uint8_t kV2Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kV2PubHead[] = {0x81, 0x21, 0x00};

// PKCS#8 OneAsymmetricKey, version 1 (v2 of the structure), Ed25519, with the public key.
Der encode_pkcs8(const Seed& seed, const PublicKey& pub) {
  Der out;
  // Reserving the full size, 16 + 32 + 3 + 32 = 83, keeps the vector from growing and leaving a
  // copy of the seed in freed memory.
  out.reserve(83);
  out.insert(out.end(), std::begin(kV2Head), std::end(kV2Head));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), std::begin(kV2PubHead), std::end(kV2PubHead));
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

}  // namespace

namespace detail {
// Loads a private key into an already initialised handle and returns GnuTLS's code. The layout
// written by encode_pkcs8 is taken apart here by fixed offsets: seed at 16, second marker at 48,
// public key at 51. Other documents go to the general parser as unencrypted PKCS#8.
int import_private_key(const Der& doc, gnutls_x509_privkey_t key) {
  // The size test comes first because the offsets below rely on it.
  if (doc.size() == 83 && std::equal(std::begin(kV2Head), std::end(kV2Head), doc.begin()) &&
      std::equal(std::begin(kV2PubHead), std::end(kV2PubHead), doc.begin() + 48)) {
    gnutls_datum_t seed{const_cast<std::uint8_t*>(doc.data() + 16), 32};
    gnutls_datum_t pub{const_cast<std::uint8_t*>(doc.data() + 51), 32};
    return gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  }
  gnutls_datum_t d{const_cast<std::uint8_t*>(doc.data()), static_cast<unsigned>(doc.size())};
  return gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN);
}
}  // namespace detail

// The seed fixes the key pair, so the same seed keeps the device's public key. The certificate
// still differs from call to call, because its serial number is random.
Result<DeviceCertificate> make_device_certificate(const Seed& seed) {
  if (sodium_init() < 0) return CoreError::crypto("pkcs8 encoding failed");
  PublicKey pub{};
  {
    // libsodium's secret key contains the seed, so it is wiped on both paths as soon as the public
    // key is known.
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    if (crypto_sign_seed_keypair(pub.data(), sk, seed.data()) != 0) {
      sodium_memzero(sk, sizeof sk);
      return CoreError::crypto("pkcs8 encoding failed");
    }
    sodium_memzero(sk, sizeof sk);
  }
  Der doc = encode_pkcs8(seed, pub);
  if (doc.size() != 83) return CoreError::crypto("pkcs8 encoding failed");

  auto wipe = [&doc] { sodium_memzero(doc.data(), doc.size()); };
  KeyGuard key;
  int rc = gnutls_x509_privkey_init(&key.key);
  if (rc >= 0) rc = detail::import_private_key(doc, key.key);
  if (rc < 0) {
    wipe();
    return gnutls_cert_error(rc);
  }

  CrtGuard crt;
  // From here rc carries the first failure: each later step runs only while it is not negative, so
  // the code reported is that of the step that failed.
  rc = gnutls_x509_crt_init(&crt.crt);
  std::uint8_t serial[16];
  randombytes_buf(serial, sizeof serial);
  // DER reads the top bit as a sign: a first byte of C5 becomes 45.
  serial[0] &= 0x7f;  // a positive INTEGER
  static constexpr char cn[] = "quil self signed cert";
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt.crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.crt, kNotBefore);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.crt, kNotAfter);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn,
                                       sizeof cn - 1);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, kServerName.data(),
                                              kServerName.size(), GNUTLS_FSAN_SET);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.crt, key.key);
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above, and the digest is left to GnuTLS.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_UNKNOWN, 0);
  gnutls_datum_t out{nullptr, 0};
  if (rc >= 0) rc = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &out);
  if (rc < 0) {
    wipe();
    return gnutls_cert_error(rc);
  }
  DeviceCertificate result;
  result.certificate.assign(out.data, out.data + out.size);
  // GnuTLS allocated this buffer, so its own free function releases it once the bytes are copied.
  gnutls_free(out.data);
  result.private_key = doc;  // the copy handed out; the working buffer is wiped below
  result.public_key = pub;
  wipe();
  return result;
}

// Reads the Ed25519 public key out of a DER certificate. Only the key is examined; dates, names
// and the signature play no part in the result.
Result<PublicKey> peer_key(std::span<const std::uint8_t> der) {
  CrtGuard crt;
  int rc = gnutls_x509_crt_init(&crt.crt);
  if (rc < 0) return gnutls_cert_error(rc);
  gnutls_datum_t d{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  rc = gnutls_x509_crt_import(crt.crt, &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return gnutls_cert_error(rc);
  unsigned bits = 0;
  int alg = gnutls_x509_crt_get_pk_algorithm(crt.crt, &bits);
  // Checked before the raw export, which also accepts keys on other curves.
  if (alg != GNUTLS_PK_EDDSA_ED25519) return CoreError::certificate("peer key is not Ed25519");
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{nullptr, 0};
  rc = gnutls_x509_crt_get_pk_ecc_raw(crt.crt, &curve, &x, nullptr);
  if (rc < 0) return CoreError::certificate("malformed Ed25519 key");
  PublicKey key{};
  // The size is compared before copying into the fixed array, and x is freed before either return.
  bool ok = x.size == key.size();
  if (ok) std::memcpy(key.data(), x.data, key.size());
  gnutls_free(x.data);
  if (!ok) return CoreError::certificate("malformed Ed25519 key");
  return key;
}

bool ExpectedKeyVerifier::verify(std::span<const std::uint8_t> end_entity_der) const {
  auto k = peer_key(end_entity_der);
  // A certificate that cannot be parsed or holds another kind of key gives false, and *k is read
  // only after ok().
  return k.ok() && *k == key;
}

bool DirectoryVerifier::verify(std::span<const std::uint8_t> end_entity_der) const {
  // Without a directory every peer is refused. With one, it is asked at each check, so the answer
  // follows its contents at that moment.
  if (!directory) return false;
  auto k = peer_key(end_entity_der);
  return k.ok() && directory->contains(*k);
}

}  // namespace quil::quic
