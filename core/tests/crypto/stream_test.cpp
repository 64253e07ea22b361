/*
 * Checks the segmented encryption of relay payloads against its exact byte layout. A payload is a
 * 19-byte prefix followed by segments, each holding up to 65536 bytes of plaintext and a 16-byte
 * tag; a segment is full unless it is the last. The nonce joins the prefix, a counter and a last
 * flag, which is how reordered or cut payloads are noticed. RelayEncryptor seals in order or
 * reserves indexes for sealing on several threads, and RelayDecryptor takes pieces of any size
 * through push or push_in_parts. Callers must end with finish(), which settles the final segment.
 */
#include "crypto/stream.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;

// The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low byte of each random number.
std::vector<std::uint8_t> plaintext(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The payload as the upload body produces it: prefix, every full segment but the last with
// seal_next, the rest with seal_last.
std::vector<std::uint8_t> seal_payload(const Secret32& key, const std::vector<std::uint8_t>& plain,
                                       std::vector<std::size_t>* item_sizes = nullptr) {
  RelayEncryptor enc(key);
  std::vector<std::uint8_t> out(enc.prefix().begin(), enc.prefix().end());
  std::size_t pos = 0;
  // The comparison is strict so that a full final segment is left for seal_last. With 131072 bytes
  // the loop runs once and the second 65536 bytes are sealed as the last; with 65536 it does not
  // run.
  while (plain.size() - pos > kStreamSegmentLen) {
    auto s = enc.seal_next(std::span<const std::uint8_t>(plain.data() + pos, kStreamSegmentLen));
    EXPECT_TRUE(s.ok());
    if (item_sizes) item_sizes->push_back(s->size());
    out.insert(out.end(), s->begin(), s->end());
    pos += kStreamSegmentLen;
  }
  // Runs for empty input as well: the last segment is then a bare tag of 16 bytes, so each payload
  // ends with a segment flagged as last.
  auto last = enc.seal_last(std::span<const std::uint8_t>(plain.data() + pos, plain.size() - pos));
  EXPECT_TRUE(last.ok());
  if (item_sizes) item_sizes->push_back(last->size());
  out.insert(out.end(), last->begin(), last->end());
  return out;
}

// Runs every part on a thread of its own, all at once.
void on_threads(std::size_t n, const std::function<void(std::size_t)>& part) {
  std::vector<std::thread> threads;
  // The threads hold part by reference, which stays valid because the joins below finish before
  // this function returns.
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&part, i] { part(i); });
  for (auto& t : threads) t.join();
}

// Feeds the payload in pieces of the given size (through push_in_parts on three threads when
// `in_parts`); gives the plaintext or the first error.
quil::Result<std::vector<std::uint8_t>> open_payload(const Secret32& key, const std::vector<std::uint8_t>& payload,
                                                     std::size_t piece, bool in_parts = false) {
  RelayDecryptor dec(key);
  std::vector<std::uint8_t> out;
  // The piece must not be zero or the loop would not advance. An empty payload skips the loop
  // altogether, and finish() is left to report it.
  for (std::size_t pos = 0; pos < payload.size(); pos += piece) {
    const std::span<const std::uint8_t> bytes(payload.data() + pos, std::min(piece, payload.size() - pos));
    auto got = in_parts ? dec.push_in_parts(bytes, 3, on_threads) : dec.push(bytes);
    if (!got.ok()) return std::move(got).error();
    out.insert(out.end(), got->begin(), got->end());
  }
  // The end of the input is what marks a segment as the last, so its plaintext comes from here and
  // not from push. Leaving this call out would lose the tail and miss a cut payload.
  auto rest = dec.finish();
  if (!rest.ok()) return std::move(rest).error();
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

TEST(RelayStream, RoundTripsAtSegmentEdgesWhateverThePieceSize) {
  const Secret32 key = Secret32::random();
  // The sizes sit on and to either side of one full segment, then at exactly two, then well into a
  // fourth.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{131072}, std::size_t{200000}}) {
    auto plain = plaintext(size, static_cast<std::uint32_t>(size));
    std::vector<std::size_t> items;
    auto payload = seal_payload(key, plain, &items);
    EXPECT_EQ(payload.size(), relay_payload_len(size)) << size;
    // 19 ends the first piece exactly at the prefix. 65552 is the length of a sealed segment, but
    // the prefix shifts the pieces, so each one straddles a segment edge.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{19}, std::size_t{65552},
                              std::size_t{100000}, payload.size()}) {
      // Pushing single bytes is kept to the smaller payloads to bound the running time.
      if (piece == 1 && size > 70000) continue;
      auto got = open_payload(key, payload, piece);
      ASSERT_TRUE(got.ok()) << size << " piece " << piece << ": " << got.error().display();
      EXPECT_EQ(*got, plain) << size << " piece " << piece;
    }
  }
}

TEST(RelayStream, PayloadLengthsAndItemSizes) {
  // No plaintext still costs the prefix and one tag: 19 + 16 = 35.
  EXPECT_EQ(relay_payload_len(0), 35u);
  EXPECT_EQ(relay_payload_len(65536), 19u + 65552u);
  // The one byte over the edge makes a second segment of 1 + 16 = 17 bytes.
  EXPECT_EQ(relay_payload_len(65537), 19u + 65552u + 17u);
  // 100000 bytes take two segments, 65536 and 34464, hence two tags or 32 bytes.
  EXPECT_EQ(relay_payload_len(100000), 19u + 100000u + 32u);
  const Secret32 key = Secret32::random();
  std::vector<std::size_t> items;
  seal_payload(key, plaintext(65537, 1), &items);
  EXPECT_EQ(items, (std::vector<std::size_t>{65552, 17}));
  items.clear();
  seal_payload(key, {}, &items);
  EXPECT_EQ(items, (std::vector<std::size_t>{16}));
}

// Seals one segment by hand with the nonce the layout prescribes.
std::vector<std::uint8_t> seal_by_hand(const Secret32& key, const StreamPrefix& prefix, std::uint32_t i, bool last,
                                       std::span<const std::uint8_t> plain) {
  // Builds the nonce separately from the encryptor and calls libsodium directly, so a change to
  // the layout in the encryptor cannot go unnoticed. The 24 bytes are 19 of prefix, 4 of counter
  // with the highest byte first, and 1 flag. Index 0x01020304 gives the bytes 01 02 03 04.
  std::uint8_t nonce[24];
  std::memcpy(nonce, prefix.data(), 19);
  nonce[19] = static_cast<std::uint8_t>(i >> 24);
  nonce[20] = static_cast<std::uint8_t>(i >> 16);
  nonce[21] = static_cast<std::uint8_t>(i >> 8);
  nonce[22] = static_cast<std::uint8_t>(i);
  nonce[23] = last ? 1 : 0;
  // The combined libsodium call writes the tag straight after the ciphertext, hence the 16 extra
  // bytes.
  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                             key.data());
  return out;
}

TEST(RelayStream, SegmentNoncesArePrefixCounterAndLastFlag) {
  const Secret32 key = Secret32::random();
  StreamPrefix prefix;
  // A fixed prefix, a0 to b2, makes the sealed bytes predictable. Sharing a key and prefix between
  // encryptors serves this comparison; with different plaintexts it would repeat nonces.
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto plain = plaintext(3 * 65536 + 5, 9);
  RelayEncryptor enc(key, prefix);
  EXPECT_EQ(enc.prefix(), prefix);
  // The counter starts at 0 and rises by one for each segment, so the tail further down is number
  // 3.
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto seg = std::span<const std::uint8_t>(plain.data() + i * 65536, 65536);
    auto s = enc.seal_next(seg);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, seal_by_hand(key, prefix, i, false, seg)) << i;
  }
  auto tail = std::span<const std::uint8_t>(plain.data() + 3 * 65536, 5);
  auto s = enc.seal_last(tail);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, seal_by_hand(key, prefix, 3, true, tail));
  // A single full segment is sealed as the last one (flag 1, counter 0).
  RelayEncryptor one(key, prefix);
  auto full = std::span<const std::uint8_t>(plain.data(), 65536);
  auto only = one.seal_last(full);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*only, seal_by_hand(key, prefix, 0, true, full));
  // A counter far from zero lands big-endian in the nonce.
  RelayEncryptor far(key, prefix);
  // Jumping ahead gives four different counter bytes, which a swapped byte order could not
  // survive. Small counters would leave the upper bytes at zero.
  far.set_counter_for_test(0x01020304);
  auto f = far.seal_next(full);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, seal_by_hand(key, prefix, 0x01020304, false, full));
}

TEST(RelayStream, EncryptorRefusals) {
  const Secret32 key = Secret32::random();
  auto seg = plaintext(65536, 3);
  struct Case {
    const char* what;
    // Each action gets a new encryptor and returns the result of the call that must be refused.
    std::function<quil::Result<std::vector<std::uint8_t>>(RelayEncryptor&)> act;
  } cases[] = {
      {"short non-final segment", [&](RelayEncryptor& e) { return e.seal_next(std::span(seg).first(100)); }},
      {"oversized last segment",
       [&](RelayEncryptor& e) {
         auto big = plaintext(65537, 4);
         return e.seal_last(big);
       }},
      {"exhausted counter",
       [&](RelayEncryptor& e) {
         // The highest counter is kept for the last segment. A non-final one there would leave no
         // number for the segment that must follow.
         e.set_counter_for_test(0xffffffffu);
         return e.seal_next(seg);
       }},
      {"next after last",
       [&](RelayEncryptor& e) {
         // The short last segment has to succeed first, so that the refusal after it comes from
         // the ended stream.
         EXPECT_TRUE(e.seal_last(std::span(seg).first(10)).ok());
         return e.seal_next(seg);
       }},
      {"last after last",
       [&](RelayEncryptor& e) {
         EXPECT_TRUE(e.seal_last(std::span(seg).first(10)).ok());
         return e.seal_last(std::span(seg).first(10));
       }},
  };
  for (auto& c : cases) {
    RelayEncryptor enc(key);
    auto r = c.act(enc);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), quil::ErrorKind::Crypto);
    EXPECT_EQ(r.error().text(), "stream encryption failed") << c.what;
  }
  // The counter at its largest value still allows the last segment.
  RelayEncryptor enc(key);
  enc.set_counter_for_test(0xffffffffu);
  EXPECT_TRUE(enc.seal_last(seg).ok());
}

TEST(RelayStream, EmptyPayloadReleasesNothingUntilFinish) {
  const Secret32 key = Secret32::random();
  auto payload = seal_payload(key, {});
  ASSERT_EQ(payload.size(), 35u);
  RelayDecryptor dec(key);
  auto pushed = dec.push(payload);
  ASSERT_TRUE(pushed.ok());
  // The tag has arrived in full, but more bytes could still follow, so nothing can be opened as
  // the last segment yet.
  EXPECT_TRUE(pushed->empty());
  auto rest = dec.finish();
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
}

TEST(RelayStream, DecryptionFailures) {
  const Secret32 key = Secret32::random();
  const auto plain = plaintext(3 * 65536 + 100, 5);
  const auto payload = seal_payload(key, plain);
  // Offsets of the sealed segments: 19, 65571 and 196675. The last segment starts at seg3 and is
  // 100 + 16 = 116 bytes long.
  const std::size_t seg0 = 19, seg1 = 19 + 65552, seg3 = 19 + 3 * 65552;
  // Changes a copy, so the cases stay independent of each other.
  auto with = [&](auto change) {
    auto p = payload;
    change(p);
    return p;
  };
  // The expected text depends on where the failure is found. A damaged non-final segment fails
  // authentication, while trouble in whatever stands last reads as truncated or corrupted, because
  // a cut and a damaged tail look alike. Fewer than 19 bytes is plain truncation, as even the
  // prefix is incomplete. For instance, a payload cut after two whole segments has its second one
  // opened with flag 1 although it was sealed with flag 0.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    Secret32 key;
    const char* error;
  } cases[] = {
      {"fewer than 19 bytes", std::vector<std::uint8_t>(payload.begin(), payload.begin() + 18), key,
       "relay payload truncated"},
      {"nothing at all", {}, key, "relay payload truncated"},
      {"prefix only", std::vector<std::uint8_t>(payload.begin(), payload.begin() + 19), key,
       "relay payload truncated or corrupted"},
      {"cut after a complete non-final segment", std::vector<std::uint8_t>(payload.begin(), payload.begin() + seg1 + 65552),
       key, "relay payload truncated or corrupted"},
      {"last byte missing", std::vector<std::uint8_t>(payload.begin(), payload.end() - 1), key,
       "relay payload truncated or corrupted"},
      {"bit flipped in the first segment", with([&](auto& p) { p[seg0 + 10] ^= 1; }), key,
       "relay payload authentication failed"},
      {"bit flipped in a middle tag", with([&](auto& p) { p[seg1 + 65551] ^= 0x80; }), key,
       "relay payload authentication failed"},
      {"bit flipped in the prefix", with([&](auto& p) { p[3] ^= 4; }), key, "relay payload authentication failed"},
      {"bit flipped in the final segment", with([&](auto& p) { p[seg3 + 5] ^= 1; }), key,
       "relay payload truncated or corrupted"},
      {"segments swapped",
       with([&](auto& p) {
         // Both segments are 65552 bytes long, so they trade places exactly. Each is then opened
         // with the other's counter in the nonce, and the first one already fails.
         std::swap_ranges(p.begin() + seg0, p.begin() + seg1, p.begin() + seg1);
       }),
       key, "relay payload authentication failed"},
      {"extra byte appended", with([](auto& p) { p.push_back(0); }), key, "relay payload truncated or corrupted"},
      {"another key", payload, Secret32::random(), "relay payload authentication failed"},
  };
  for (auto& c : cases) {
    // The payload is 196791 bytes, so 4096 spreads the damage over many pushes and 1 MiB delivers
    // everything in one. The error must be the same for both.
    for (std::size_t piece : {std::size_t{4096}, std::size_t{1} << 20}) {
      auto got = open_payload(c.key, c.payload, piece);
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().kind(), quil::ErrorKind::Crypto);
      EXPECT_EQ(got.error().text(), c.error) << c.what << " piece " << piece;
    }
  }
}

// Segments opened in parts, on several threads at once, give what push() gives: the same
// plaintext at every piece size, the same failure for every damaged payload.
TEST(RelayStream, OpeningInPartsGivesWhatPushGives) {
  const Secret32 key = Secret32::random();
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{10 * 65536 + 3}}) {
    auto plain = plaintext(size, static_cast<std::uint32_t>(size) + 1);
    auto payload = seal_payload(key, plain);
    // 65553 drifts one byte further against the segment edges with each piece, and 300000 covers
    // more than four segments in one call, which gives the three parts real work.
    for (std::size_t piece : {std::size_t{7}, std::size_t{65552}, std::size_t{65553}, std::size_t{300000}, payload.size()}) {
      auto got = open_payload(key, payload, piece, true);
      ASSERT_TRUE(got.ok()) << size << " piece " << piece << ": " << got.error().display();
      EXPECT_EQ(*got, plain) << size << " piece " << piece;
    }
  }
  const auto plain = plaintext(6 * 65536 + 100, 5);
  const auto payload = seal_payload(key, plain);
  const std::size_t seg4 = 19 + 4 * 65552;
  auto damaged = payload;
  damaged[seg4 + 7] ^= 1;
  // Ends right before the fifth segment, so the fourth, sealed with flag 0, is now in last place.
  auto cut = std::vector<std::uint8_t>(payload.begin(), payload.begin() + seg4);
  for (const auto& [what, bad, k] : {std::tuple{"a bit flipped in the fifth segment", damaged, key},
                                     std::tuple{"cut after a non-final segment", cut, key},
                                     std::tuple{"another key", payload, Secret32::random()}}) {
    for (std::size_t piece : {std::size_t{100000}, std::size_t{1} << 20}) {
      auto pushed = open_payload(k, bad, piece);
      auto in_parts = open_payload(k, bad, piece, true);
      ASSERT_FALSE(pushed.ok()) << what;
      ASSERT_FALSE(in_parts.ok()) << what;
      // The texts are compared with each other rather than with a fixed string, which ties
      // push_in_parts to whatever push reports.
      EXPECT_EQ(in_parts.error().text(), pushed.error().text()) << what << " piece " << piece;
    }
  }
  // An exhausted counter fails as push() fails.
  RelayDecryptor dec(key);
  // These 19 bytes are only the prefix, so no segment has used a number when the counter is moved.
  ASSERT_TRUE(dec.push(std::span(payload).first(19)).ok());
  // Two counter values remain, while six full segments are waiting in the next call, so the
  // numbers run out inside one batch.
  dec.set_counter_for_test(0xfffffffeu);
  auto r = dec.push_in_parts(std::span(payload).subspan(19), 3, on_threads);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "relay payload authentication failed");
}

// Segments reserved in order and sealed out of order, on several threads, make the payload
// that seal_next / seal_last make; the checks are theirs.
TEST(RelayStream, ReservedSegmentsSealAsOneByOne) {
  const Secret32 key = Secret32::random();
  const auto plain = plaintext(5 * 65536 + 10, 9);
  RelayEncryptor one(key);
  // Takes over the key and prefix of the first encryptor, without which the two payloads could not
  // be equal byte for byte.
  RelayEncryptor many(key, one.prefix());
  std::vector<std::uint8_t> expected(one.prefix().begin(), one.prefix().end());
  for (std::size_t i = 0; i < 5; ++i) {
    auto s = one.seal_next(std::span(plain).subspan(i * 65536, 65536));
    ASSERT_TRUE(s.ok());
    expected.insert(expected.end(), s->begin(), s->end());
  }
  auto tail = one.seal_last(std::span(plain).subspan(5 * 65536));
  ASSERT_TRUE(tail.ok());
  expected.insert(expected.end(), tail->begin(), tail->end());

  std::vector<std::uint32_t> index;
  for (std::size_t i = 0; i < 6; ++i) {
    // Reserving fixes the number and the last flag in payload order. The sealing itself may then
    // happen in any order, as long as it is given the same index, flag and length.
    auto r = many.reserve(i < 5 ? 65536 : 10, i == 5);
    ASSERT_TRUE(r.ok());
    index.push_back(*r);
  }
  EXPECT_FALSE(many.reserve(10, true).ok()) << "nothing after the last";
  // The buffer has its full size before the threads start. Segment i is written at 19 + i * 65552,
  // so the ranges do not overlap and need no lock.
  std::vector<std::uint8_t> got(expected.size());
  std::memcpy(got.data(), many.prefix().data(), 19);
  on_threads(6, [&](std::size_t k) {
    const std::size_t i = 5 - k;  // the last one first
    EXPECT_TRUE(many.seal_reserved(index[i], i == 5, std::span(plain).subspan(i * 65536, i < 5 ? 65536 : 10),
                                   got.data() + 19 + i * 65552)
                    .ok());
  });
  // on_threads has joined its threads by now, so no seal_reserved call is still running.
  many.wipe();
  EXPECT_EQ(got, expected);

  RelayEncryptor refusing(key);
  EXPECT_FALSE(refusing.reserve(65535, false).ok()) << "a short non-final segment";
  // The refused request does not end the stream, even though it asked for the last segment: the
  // valid one at the end still goes through.
  EXPECT_FALSE(refusing.reserve(65537, true).ok()) << "a final segment too long";
  refusing.set_counter_for_test(0xffffffffu);
  EXPECT_FALSE(refusing.reserve(65536, false).ok()) << "an exhausted counter";
  EXPECT_TRUE(refusing.reserve(3, true).ok()) << "the last one still fits";
}

TEST(RelayStream, AFinalSegmentSealedAsNonFinalIsRefused) {
  // A payload whose only segment was sealed with flag 0 (a payload cut at a segment boundary).
  const Secret32 key = Secret32::random();
  RelayEncryptor enc(key);
  auto seg = plaintext(65536, 8);
  std::vector<std::uint8_t> payload(enc.prefix().begin(), enc.prefix().end());
  auto s = enc.seal_next(seg);
  ASSERT_TRUE(s.ok());
  payload.insert(payload.end(), s->begin(), s->end());
  // No byte follows the full segment, so it is opened as the last one with flag 1, and the tag
  // made with flag 0 does not match.
  auto got = open_payload(key, payload, payload.size());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "relay payload truncated or corrupted");
}

TEST(RelayStream, DecryptorCounterExhaustionIsAnAuthenticationFailure) {
  const Secret32 key = Secret32::random();
  const auto payload = seal_payload(key, plaintext(65536 + 10, 2));
  RelayDecryptor dec(key);
  ASSERT_TRUE(dec.push(std::span(payload).first(19)).ok());
  dec.set_counter_for_test(0xffffffffu);
  // The rest is one full segment and 26 more bytes (10 and a tag), so the full one is handled as
  // non-final, which the highest counter does not allow.
  auto r = dec.push(std::span(payload).subspan(19));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "relay payload authentication failed");
}

TEST(RelayStream, NoPlaintextOfAFailedSegmentIsReleased) {
  const Secret32 key = Secret32::random();
  const auto plain = plaintext(2 * 65536 + 1, 6);
  auto payload = seal_payload(key, plain);
  payload[19 + 65552 + 3] ^= 1;  // second segment damaged
  RelayDecryptor dec(key);
  // The one byte beyond the first segment proves that it is not the last, which lets push release
  // its 65536 bytes.
  auto first = dec.push(std::span(payload).first(19 + 65552 + 1));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::vector<std::uint8_t>(plain.begin(), plain.begin() + 65536));
  auto second = dec.push(std::span(payload).subspan(19 + 65552 + 1));
  ASSERT_FALSE(second.ok());
  // The failure sticks: after a refused segment the stream cannot be finished as if it were
  // complete.
  EXPECT_FALSE(dec.finish().ok());
}

}  // namespace
