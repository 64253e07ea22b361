/*
 * Parses a long header field by field, derives the client's Initial keys from the destination
 * connection id it finds, then removes header protection on a copy and tries one AES-128-GCM
 * decryption, whose plaintext is thrown away. The order is fixed: each length check comes before
 * the reads it covers, the header protection key before the packet number, and the packet number
 * before the nonce and the associated data. No state is kept between calls and the input bytes are
 * not written.
 */
#include "quic/initial_check.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace quil::quic::detail {

namespace {

constexpr std::uint32_t kVersion1 = 1;
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// A QUIC variable-length integer at p (within end); its length in `n`.
std::optional<std::uint64_t> varint(const std::uint8_t* p, const std::uint8_t* end, std::size_t& n) {
  if (p >= end) return std::nullopt;
  // The top two bits of the first byte give the length and the rest starts the value: 0x41 0x02 is
  // 2 bytes long and yields 0x0102, or 258.
  n = std::size_t{1} << (p[0] >> 6);
  // n is already set when this fails, so callers test the result before they use n.
  if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
  std::uint64_t v = p[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// gnutls_datum_t has no const form, hence the cast. It only borrows the bytes, which must outlive
// the GnuTLS call.
gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
  return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

// TLS 1.3 HKDF-Expand-Label with an empty context.
bool expand_label(const std::array<std::uint8_t, 32>& secret, std::string_view label, std::uint8_t* out,
                  std::size_t len) {
  std::vector<std::uint8_t> info;
  const std::string_view prefix = "tls13 ";
  // Output length in two bytes, label length in one, the label, then a zero for the empty context:
  // "quic key" with len 16 starts 00 10 0e, as 6 + 8 = 14.
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  gnutls_datum_t key = datum(secret.data(), secret.size());
  gnutls_datum_t inf = datum(info.data(), info.size());
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out, len) == 0;
}

}  // namespace

InitialCheck check_client_initial(const std::uint8_t* data, std::size_t len) {
  const std::uint8_t* const end = data + len;
  // Seven bytes cover the flags, the version, the first id length and one byte more, so the
  // fixed-offset reads below stay in range.
  if (len < 7 || (data[0] & 0x80) == 0) return InitialCheck::Fails;
  const std::uint32_t version = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                (std::uint32_t{data[3]} << 8) | data[4];
  if (version != kVersion1) return InitialCheck::Unknown;
  // Tested after the version, because these type bits are numbered differently in other versions.
  if ((data[0] & 0x30) != 0) return InitialCheck::Fails;  // not an Initial
  const std::uint8_t* p = data + 5;
  const std::size_t dcid_len = *p++;
  // The extra byte is the source id's length, read right after this id: an 8-byte id needs 9 bytes
  // left.
  if (dcid_len > 20 || static_cast<std::size_t>(end - p) < dcid_len + 1) return InitialCheck::Fails;
  const std::uint8_t* dcid = p;
  p += dcid_len;
  const std::size_t scid_len = *p++;
  if (scid_len > 20 || static_cast<std::size_t>(end - p) < scid_len) return InitialCheck::Fails;
  p += scid_len;
  std::size_t n = 0;
  auto token_len = varint(p, end, n);
  // A varint is below 2^62, so this sum cannot wrap.
  if (!token_len || static_cast<std::uint64_t>(end - p) < n + *token_len) return InitialCheck::Fails;
  p += n + *token_len;
  auto length = varint(p, end, n);
  if (!length) return InitialCheck::Fails;
  p += n;
  const std::uint8_t* const pn_at = p;
  // The packet number (1..4 bytes) and the AEAD tag at least, and the header-protection
  // sample 4 bytes after the packet number's start.
  if (*length < 4 + 16 || static_cast<std::uint64_t>(end - pn_at) < *length) return InitialCheck::Fails;

  // Keys of the client's Initial packets.
  std::array<std::uint8_t, 32> initial{}, client{};
  {
    gnutls_datum_t ikm = datum(dcid, dcid_len);
    gnutls_datum_t salt = datum(kSaltV1.data(), kSaltV1.size());
    if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return InitialCheck::Fails;
  }
  std::array<std::uint8_t, 16> key{}, hp{};
  std::array<std::uint8_t, 12> iv{};
  // The client secret must come first, since the other three expand from it; || keeps that order.
  if (!expand_label(initial, "client in", client.data(), client.size()) ||
      !expand_label(client, "quic key", key.data(), key.size()) ||
      !expand_label(client, "quic iv", iv.data(), iv.size()) ||
      !expand_label(client, "quic hp", hp.data(), hp.size()))
    return InitialCheck::Fails;

  // Header protection: AES-128 of the sample (one CBC block with a zero IV is that block's ECB).
  std::array<std::uint8_t, 16> mask{};
  {
    gnutls_cipher_hd_t h = nullptr;
    std::array<std::uint8_t, 16> zero_iv{};
    gnutls_datum_t k = datum(hp.data(), hp.size());
    gnutls_datum_t v = datum(zero_iv.data(), zero_iv.size());
    if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &v) != 0) return InitialCheck::Fails;
    int rc = gnutls_cipher_encrypt2(h, pn_at + 4, 16, mask.data(), mask.size());
    gnutls_cipher_deinit(h);
    if (rc != 0) return InitialCheck::Fails;
  }
  const std::size_t header_len = static_cast<std::size_t>(pn_at - data);
  // A long header masks only the low four bits. With 0xc9 and a mask byte of 0x5a the result is
  // 0xc3, so the packet number takes 3 + 1 = 4 bytes.
  const std::uint8_t first = static_cast<std::uint8_t>(data[0] ^ (mask[0] & 0x0f));
  const std::size_t pn_len = (first & 0x03) + 1;
  std::vector<std::uint8_t> ad(data, pn_at + pn_len);
  ad[0] = first;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    ad[header_len + i] = static_cast<std::uint8_t>(pn_at[i] ^ mask[1 + i]);
    pn = (pn << 8) | ad[header_len + i];
  }
  std::array<std::uint8_t, 12> nonce = iv;
  // Big-endian XOR into the last eight bytes: packet number 0x0102 changes nonce[10] by 0x01 and
  // nonce[11] by 0x02.
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));

  const std::uint8_t* ciphertext = pn_at + pn_len;
  // At least 20 - 4 = 16 bytes remain, so this cannot underflow. The count includes the tag.
  const std::size_t ciphertext_len = static_cast<std::size_t>(*length) - pn_len;
  std::vector<std::uint8_t> plain(ciphertext_len);
  std::size_t plain_len = plain.size();
  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_datum_t k = datum(key.data(), key.size());
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return InitialCheck::Fails;
  int rc = gnutls_aead_cipher_decrypt(aead, nonce.data(), nonce.size(), ad.data(), ad.size(), 16, ciphertext,
                                      ciphertext_len, plain.data(), &plain_len);
  gnutls_aead_cipher_deinit(aead);
  return rc == 0 ? InitialCheck::Decrypts : InitialCheck::Fails;
}

}  // namespace quil::quic::detail
