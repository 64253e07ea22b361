// make_test_pki: a test certificate authority and a server certificate it signed, made with
// OpenSSL for the servers the tests run over TLS.
#include "server/test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quil::test {

namespace {

// Makes a self-signed authority and a server certificate issued by it, and returns both
// certificates and the server's key as PEM text. The authority's key is not returned and is freed
// with the call. Both keys come first, then the authority, whose name and key the server
// certificate needs. Owning pointers release keys and certificates even when a step throws.
struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyDel> make_key() {
  // Null when generation fails; make_test_pki tests for that before using either key.
  return std::unique_ptr<EVP_PKEY, PkeyDel>(EVP_EC_gen("P-256"));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so each value must be complete in itself.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("make_test_pki: bad extension");
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, X509Del> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                         long serial, bool ca, const std::string& san) {
  std::unique_ptr<X509, X509Del> cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a clock slightly behind, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer means self-signed: the certificate names itself, and the caller must pass its
  // own key as issuer_key.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(cert.get(), iss, NID_subject_alt_name, san.c_str());
  }
  // Comes last because the signature covers the fields and extensions set above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) throw std::runtime_error("make_test_pki: sign failed");
  return cert;
}

std::string cert_pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& subject_alt_names) {
  auto ca_key = make_key();
  auto leaf_key = make_key();
  if (!ca_key || !leaf_key) throw std::runtime_error("make_test_pki: key generation failed");
  auto ca = make_cert(ca_key.get(), "Quillbarrow Test CA", nullptr, ca_key.get(), 1, true, "");
  std::string san;
  // Joined in OpenSSL's list form: "DNS:a" and "DNS:b" give "DNS:a,DNS:b". Each name must carry
  // its type prefix, and an empty list leaves the extension out.
  for (const auto& s : subject_alt_names) san += (san.empty() ? "" : ",") + s;
  auto leaf = make_cert(leaf_key.get(), "test server", ca.get(), ca_key.get(), 2, false, san);
  return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

}  // namespace quil::test
