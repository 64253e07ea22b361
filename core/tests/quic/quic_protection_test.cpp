// QUIC batched packet protection tests: either side or both sealing and opening packets in
// batches, against each other and against plain sides, and key updates in mid-transfer.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic/offload.hpp"
#include "quic_fixture.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using namespace quil::quic::fixture;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct KeyUpdates {
  bool wanted = false;
  int started = 0;
};

// `total` bytes from the client to the server on one stream, the digest sent back and
// compared. With a key update wanted, the client starts one halfway: once the server has
// told it (one byte back) that it has read the first half, so that the update meets a
// connection with only acknowledgements in flight. ngtcp2 0.12 trips its own assertions now
// and then when a key update meets full flight, whether or not packets are protected in
// batches; keys changing under a busy connection is what the batching itself must survive,
// and the test's second half (written at full speed under the new keys, while the old ones
// are still being retired) covers that.
asio::awaitable<std::string> digest_transfer(Connection& sc, Connection& cc, std::size_t total, KeyUpdates& updates) {
  auto writer = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await cc.open_bi();
    if (!bi) co_return bi.error().display();
    PatternWriter pattern(777);
    const std::size_t first = updates.wanted ? total / 2 : total;
    auto w = co_await pattern.write(bi->send, first);
    if (!w) co_return w.error().display();
    if (updates.wanted) {
      auto half = co_await bi->recv.read_exact(1);
      if (!half) co_return half.error().display();
      // The transport refuses while its handshake keys are not yet retired: try again.
      for (int attempt = 0; attempt < 200 && updates.started == 0; ++attempt) {
        const int rv = co_await quil::quic::detail::ConnectionAccess::initiate_key_update(cc);
        if (rv == 0)
          ++updates.started;
        else
          co_await sleep_for(5ms);
      }
      w = co_await pattern.write(bi->send, total - first);
      if (!w) co_return w.error().display();
    }
    auto verdict = co_await pattern.finish(*bi);
    cc.close(0, "done");
    co_return verdict;
  };
  const DigestReading whole{.tell_at = updates.wanted ? total / 2 : 0};
  auto reading = read_digest(sc, whole);
  auto both = co_await (std::move(reading) && writer());
  co_return std::get<0>(both) + std::get<1>(both);
}

struct Counts {
  std::uint64_t sealed, sealed_inline, opened, opened_inline;
  static Counts now() {
    auto& c = quil::quic::detail::offload_counts();
    return {c.sealed.load(), c.sealed_inline.load(), c.opened.load(), c.opened_inline.load()};
  }
  Counts operator-(const Counts& o) const {
    return {sealed - o.sealed, sealed_inline - o.sealed_inline, opened - o.opened, opened_inline - o.opened_inline};
  }
};

constexpr std::size_t kPacketsPerMiB = (1u << 20) / 1452;

}  // namespace

// Either side alone, or both, with packets sealed and opened in batches; the other side does
// it all inside the transport, packet by packet. The bytes arrive the same, and the batching
// side really does the work (not a silent fall-back to the transport's own callbacks).
class QuicProtection : public QuicTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(QuicProtection, BatchedSidesTalkToEachOtherAndToPlainOnes) {
  const auto [server_threads, client_threads] = GetParam();
  TransportOptions so, co;
  so.protection_threads = static_cast<std::size_t>(server_threads);
  co.protection_threads = static_cast<std::size_t>(client_threads);
  Peer server = make_peer(1, so);
  Peer client = make_peer(2, co);
  know(server, client, "c");
  constexpr std::size_t kMiB = 24;
  KeyUpdates none;
  const Counts before = Counts::now();
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc) {
      return digest_transfer(sc, cc, kMiB << 20, none);
    });
  }());
  EXPECT_EQ(out, "read " + std::to_string(kMiB << 20) + " digest ok");
  const Counts d = Counts::now() - before;
  if (client_threads > 0) {
    EXPECT_GE(d.sealed, kMiB * kPacketsPerMiB * 9 / 10);
  }
  if (server_threads > 0) {
    EXPECT_GE(d.opened, kMiB * kPacketsPerMiB * 9 / 10);
  }
  if (client_threads == 0 && server_threads == 0) {
    EXPECT_EQ(d.sealed + d.opened, 0u);
  }
  // Only the first packet under each key is done both ways (to tie our key to the transport's).
  EXPECT_LE(d.sealed_inline, 4u);
  EXPECT_LE(d.opened_inline, 4u);
}

INSTANTIATE_TEST_SUITE_P(Sides, QuicProtection,
                         ::testing::Values(std::pair{2, 2}, std::pair{0, 2}, std::pair{2, 0}, std::pair{0, 0}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& i) {
                           return "Server" + std::to_string(i.param.first) + "Client" + std::to_string(i.param.second);
                         });

// A key update in mid-transfer: every byte arrives, and the packets under the new keys are
// still sealed and opened in batches on both ends.
TEST_F(QuicTest, KeyUpdatesInMidTransferKeepTheBytesAndTheBatching) {
  TransportOptions opts;
  opts.protection_threads = 2;
  Peer server = make_peer(1, opts);
  Peer client = make_peer(2, opts);
  know(server, client, "c");
  constexpr std::size_t kMiB = 48;
  KeyUpdates updates;
  updates.wanted = true;
  const Counts before = Counts::now();
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc) {
      return digest_transfer(sc, cc, kMiB << 20, updates);
    });
  }());
  EXPECT_EQ(out, "read " + std::to_string(kMiB << 20) + " digest ok");
  EXPECT_EQ(updates.started, 1);
  const Counts d = Counts::now() - before;
  EXPECT_GE(d.sealed, kMiB * kPacketsPerMiB * 9 / 10);
  // Around each change of key some packets meet the receiver before it has moved to the new
  // key; those are opened inside the transport.
  EXPECT_GE(d.opened, kMiB * kPacketsPerMiB * 3 / 4);
  EXPECT_LE(d.sealed_inline, 4u);
}
