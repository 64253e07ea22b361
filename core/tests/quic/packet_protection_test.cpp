// Batched 1-RTT packet protection on its own: packet numbers, sealing and opening checked
// against GnuTLS used another way (header protection computed with its ciphers, the AEAD
// opened with its own API), and the pool's hand-out of work and worker slots.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "quic/packet_protection.hpp"

using namespace quil::quic::detail;

namespace {

TEST(PacketNumber, NearestToTheExpectedOne) {
  struct Case {
    std::uint64_t expected, truncated;
    std::size_t bytes;
    std::uint64_t full;
  } cases[] = {
      {0xa82f30eb, 0x9b32, 2, 0xa82f9b32},  // the worked example of RFC 9000, appendix A.3
      {0, 0, 1, 0},
      {1, 0, 1, 0},
      {255, 0x01, 1, 257},     // just past the window: the next one up
      {300, 0xff, 1, 255},     // far below the candidate: the one before
      {0x10000, 0xffff, 2, 0xffff},
      {0x12345678, 0x5678, 2, 0x12345678},
      {0x12345678, 0x345677, 3, 0x12345677},
      {0x12345678, 0x12345679, 4, 0x12345679},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_packet_number(c.expected, c.truncated, c.bytes), c.full)
        << std::hex << c.expected << " " << c.truncated << " " << c.bytes;
}

constexpr std::size_t kDcid = 18;

struct Suite {
  Aead aead;
  gnutls_cipher_algorithm_t gnutls_aead, gnutls_hp;
  std::size_t key_len;
};

// The header mask as GnuTLS's ciphers make it: an AES block of the sample (one CBC block
// with a zero IV), or ChaCha20 keyed by the sample as counter and nonce.
std::array<std::uint8_t, 5> gnutls_mask(const Suite& s, const std::vector<std::uint8_t>& hp, const std::uint8_t* sample) {
  std::array<std::uint8_t, 16> zero{}, out{};
  gnutls_cipher_hd_t h = nullptr;
  gnutls_datum_t k{const_cast<std::uint8_t*>(hp.data()), static_cast<unsigned>(hp.size())};
  std::array<std::uint8_t, 16> iv{};
  if (s.aead == Aead::Chacha20Poly1305) std::memcpy(iv.data(), sample, 16);
  gnutls_datum_t v{iv.data(), 16};
  EXPECT_EQ(gnutls_cipher_init(&h, s.gnutls_hp, &k, &v), 0);
  if (s.aead == Aead::Chacha20Poly1305)
    EXPECT_EQ(gnutls_cipher_encrypt2(h, zero.data(), 16, out.data(), 16), 0);
  else
    EXPECT_EQ(gnutls_cipher_encrypt2(h, sample, 16, out.data(), 16), 0);
  gnutls_cipher_deinit(h);
  return {out[0], out[1], out[2], out[3], out[4]};
}

class PacketKeyTest : public ::testing::TestWithParam<Suite> {};

TEST_P(PacketKeyTest, SealedPacketsOpenWithGnuTlsAndWithTheKey) {
  const Suite s = GetParam();
  std::vector<std::uint8_t> key(s.key_len), iv(kNonceLen), hp(s.key_len);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 13 + 5);
  for (std::size_t i = 0; i < hp.size(); ++i) hp[i] = static_cast<std::uint8_t>(i * 31 + 3);
  auto k = PacketKey::make(s.aead, key, iv, hp, 2);
  ASSERT_TRUE(k);

  for (std::size_t pnlen : {1u, 2u, 4u}) {
    for (bool phase : {false, true}) {
      const std::uint64_t pn = 0x1234567 & ((std::uint64_t{1} << (8 * pnlen)) - 1);
      std::vector<std::uint8_t> header(1 + kDcid + pnlen);
      header[0] = static_cast<std::uint8_t>(0x40 | (phase ? 0x04 : 0) | (pnlen - 1));
      for (std::size_t i = 0; i < kDcid; ++i) header[1 + i] = static_cast<std::uint8_t>(0xa0 + i);
      for (std::size_t i = 0; i < pnlen; ++i) header[1 + kDcid + i] = static_cast<std::uint8_t>(pn >> (8 * (pnlen - 1 - i)));
      std::vector<std::uint8_t> payload(300);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i ^ 0x5a);
      std::array<std::uint8_t, kNonceLen> nonce{};
      std::memcpy(nonce.data(), iv.data(), kNonceLen);
      for (std::size_t i = 0; i < 8; ++i) nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));

      std::vector<std::uint8_t> packet(header);
      packet.insert(packet.end(), payload.begin(), payload.end());
      packet.resize(packet.size() + kTagLen);
      ASSERT_TRUE(k->seal(0, packet.data(), header.size(), payload.size(), nonce.data()));

      // GnuTLS: take the header protection off, then open the payload with the header as
      // associated data.
      const std::size_t pn_offset = 1 + kDcid;
      auto mask = gnutls_mask(s, hp, packet.data() + pn_offset + 4);
      std::vector<std::uint8_t> clear(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header.size()));
      clear[0] ^= mask[0] & 0x1f;
      for (std::size_t i = 0; i < pnlen; ++i) clear[pn_offset + i] ^= mask[1 + i];
      EXPECT_EQ(clear, header) << "pn length " << pnlen;
      gnutls_aead_cipher_hd_t h = nullptr;
      gnutls_datum_t kd{key.data(), static_cast<unsigned>(key.size())};
      ASSERT_EQ(gnutls_aead_cipher_init(&h, s.gnutls_aead, &kd), 0);
      std::vector<std::uint8_t> plain(payload.size());
      std::size_t plain_len = plain.size();
      EXPECT_EQ(gnutls_aead_cipher_decrypt(h, nonce.data(), kNonceLen, header.data(), header.size(), kTagLen,
                                           packet.data() + header.size(), payload.size() + kTagLen, plain.data(),
                                           &plain_len),
                0);
      gnutls_aead_cipher_deinit(h);
      EXPECT_EQ(plain, payload);

      // The key's own opening, from a packet number nearby; the packet itself is left alone.
      const auto sealed = packet;
      PacketKey::Opened o;
      std::vector<std::uint8_t> out(packet.size());
      ASSERT_TRUE(k->open(1, packet.data(), packet.size(), kDcid, pn - 3, phase, o, out.data()));
      EXPECT_TRUE(o.authentic);
      EXPECT_EQ(o.packet_number, pn);
      EXPECT_EQ(o.key_phase, phase);
      EXPECT_EQ(o.header_len, header.size());
      EXPECT_EQ(o.nonce, nonce);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
      EXPECT_EQ(packet, sealed);

      // The other key phase: the header is read, the payload not tried.
      ASSERT_TRUE(k->open(1, packet.data(), packet.size(), kDcid, pn, !phase, o, out.data()));
      EXPECT_FALSE(o.authentic);
      EXPECT_EQ(o.key_phase, phase);

      // One changed byte anywhere after the packet number fails the tag.
      packet[header.size() + 7] ^= 1;
      ASSERT_TRUE(k->open(1, packet.data(), packet.size(), kDcid, pn, phase, o, out.data()));
      EXPECT_FALSE(o.authentic);
    }
  }
  // Too short to carry the sample is no packet.
  std::vector<std::uint8_t> tiny(1 + kDcid + 4 + 15, 0x40);
  PacketKey::Opened o;
  std::vector<std::uint8_t> out(tiny.size());
  EXPECT_FALSE(k->open(0, tiny.data(), tiny.size(), kDcid, 0, false, o, out.data()));
}

INSTANTIATE_TEST_SUITE_P(Suites, PacketKeyTest,
                         ::testing::Values(Suite{Aead::Aes128Gcm, GNUTLS_CIPHER_AES_128_GCM, GNUTLS_CIPHER_AES_128_CBC, 16},
                                           Suite{Aead::Aes256Gcm, GNUTLS_CIPHER_AES_256_GCM, GNUTLS_CIPHER_AES_256_CBC, 32},
                                           Suite{Aead::Chacha20Poly1305, GNUTLS_CIPHER_CHACHA20_POLY1305,
                                                 GNUTLS_CIPHER_CHACHA20_32, 32}),
                         [](const ::testing::TestParamInfo<Suite>& i) {
                           switch (i.param.aead) {
                             case Aead::Aes128Gcm: return std::string("Aes128Gcm");
                             case Aead::Aes256Gcm: return std::string("Aes256Gcm");
                             case Aead::Chacha20Poly1305: return std::string("Chacha20Poly1305");
                           }
                           return std::string("Other");
                         });

TEST(PacketKey, RefusesKeysOfTheWrongLength) {
  std::vector<std::uint8_t> k16(16), k32(32), iv(12), iv8(8);
  EXPECT_FALSE(PacketKey::make(Aead::Aes128Gcm, k32, iv, k16, 1));
  EXPECT_FALSE(PacketKey::make(Aead::Aes256Gcm, k32, iv, k16, 1));
  EXPECT_FALSE(PacketKey::make(Aead::Chacha20Poly1305, k32, iv8, k32, 1));
  EXPECT_TRUE(PacketKey::make(Aead::Chacha20Poly1305, k32, iv, k32, 1));
  EXPECT_EQ(aead_from_gnutls(GNUTLS_CIPHER_AES_128_CCM), std::nullopt);
}

// Every item of every batch is done exactly once, by callers running batches at the same time,
// and no worker slot (which owns cipher contexts) is ever used by two threads at once.
TEST(ProtectionPoolTest, BatchesFromSeveralCallersAndPostedTasks) {
  auto pool = ProtectionPool::shared(3);
  EXPECT_EQ(pool, ProtectionPool::shared(3));
  std::vector<std::atomic<int>> busy(pool->workers());
  std::atomic<int> overlaps{0}, bad_worker{0};
  auto caller = [&](int seed) {
    for (int round = 0; round < 200; ++round) {
      const std::size_t n = static_cast<std::size_t>((seed * 37 + round * 11) % 97);
      std::vector<std::atomic<int>> seen(n);
      pool->run(n, [&](std::size_t worker, std::size_t i) {
        if (worker >= busy.size()) {
          ++bad_worker;
          return;
        }
        if (busy[worker].fetch_add(1) != 0) ++overlaps;
        seen[i].fetch_add(1);
        busy[worker].fetch_sub(1);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << n;
    }
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) callers.emplace_back(caller, c);

  std::atomic<int> tasks_done{0}, task_bad_worker{0};
  for (int i = 0; i < 500; ++i)
    pool->post([&](std::size_t worker) {
      if (worker >= pool->threads()) ++task_bad_worker;
      ++tasks_done;
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 2000 && tasks_done.load() < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tasks_done.load(), 500);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(bad_worker.load(), 0);
  EXPECT_EQ(task_bad_worker.load(), 0);
}

}  // namespace
