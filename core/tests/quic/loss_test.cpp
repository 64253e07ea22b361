// QUIC across a bad path: two network namespaces joined by a veth pair whose ends drop
// datagrams at random (nftables), with a relay in the receiver's namespace that delivers some
// datagrams late in both directions. A stream of some tens of MiB must arrive whole.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "crypto/blake3.hpp"
#include "quic/endpoint.hpp"
#include "reorder_relay.hpp"
#include "support/lossy_link.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using namespace boost::asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using quil::crypto::Blake3;
using quil::crypto::Blake3Digest;

namespace {

// 24 << 20 is 25,165,824 bytes. send_all stops at exactly this count, and the test compares the
// totals of both ends with it.
constexpr std::size_t kBytes = 24u << 20;
// Only a guard against a hang: a healthy run takes a second or two.
constexpr auto kTransferLimit = 60s;

// The same pseudo-random bytes for any split of the stream.
class Pattern {
 public:
  // Hands out word_ from its low byte up and keeps the unused rest for the next call, so filling 3
  // bytes and then 5 gives the same 8 bytes as one call. left_ counts the bytes still unused in
  // word_.
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (left_ == 0) {
        // One splitmix64 step: the state moves on by a constant and the mixed copy becomes the
        // next eight bytes.
        state_ += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_ = 0x5eed, word_ = 0;
  int left_ = 0;
};

// Both device identities come from such one-byte seeds, so different values of b are needed for
// the server and the client.
Seed seed_of(std::uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

struct Outcome {
  std::uint64_t sent = 0, received = 0;
  Blake3Digest sent_digest{}, received_digest{};
  std::string error;
};

// Returns the bytes read so far even when it fails; the reason goes into `error`, not into an
// exception. `hash` covers exactly the bytes counted in the result.
asio::awaitable<std::uint64_t> receive_all(Endpoint& server, Blake3& hash, std::string& error) {
  auto inc = co_await server.accept();
  if (!inc) {
    error = "server: no incoming connection";
    co_return 0;
  }
  auto conn = co_await inc->complete();
  if (!conn) {
    error = "server handshake: " + conn.error().display();
    co_return 0;
  }
  auto bi = co_await conn->accept_bi();
  if (!bi) {
    error = "accept_bi: " + bi.error().display();
    co_return 0;
  }
  std::vector<std::uint8_t> buf(128 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await bi->recv.read_some(buf);
    if (!r) {
      error = "read: " + r.error().display();
      co_return got;
    }
    // A successful read of zero bytes is the end of the stream, not a reason to retry.
    if (*r == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.data(), *r));
    got += *r;
  }
  // Tells the sender everything was read; it closes the connection then.
  co_await bi->send.finish();
  // send_all closes the connection after it has seen this side's finish. Waiting here keeps conn
  // and bi alive until then.
  co_await conn->closed();
  co_return got;
}

asio::awaitable<std::uint64_t> send_all(Endpoint& client, udp::endpoint to, PublicKey key, Blake3& hash,
                                        std::string& error) {
  auto conn = co_await client.connect(to, key, 10s);
  if (!conn) {
    error = "connect: " + conn.error().display();
    co_return 0;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) {
    error = "open_bi: " + bi.error().display();
    co_return 0;
  }
  Pattern pattern;
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::uint64_t sent = 0;
  while (sent < kBytes) {
    // 25,165,824 / 262,144 is exactly 96, so every piece is full at present; the minimum matters
    // once kBytes is no multiple of the chunk size.
    const auto n = std::min<std::size_t>(chunk.size(), kBytes - sent);
    std::span<std::uint8_t> piece(chunk.data(), n);
    pattern.fill(piece);
    hash.update(std::span<const std::uint8_t>(piece));
    auto w = co_await bi->send.write(std::span<const std::uint8_t>(piece));
    if (!w) {
      error = "write: " + w.error().display();
      co_return sent;
    }
    sent += n;
  }
  co_await bi->send.finish();
  // The receiver writes no data back and finishes its direction only after reading to the end, so
  // a normal result here means that the whole stream was read. A completed write alone would not
  // show that.
  auto end = co_await bi->recv.read_to_end(0);
  if (!end) error = "waiting for the receiver: " + end.error().display();
  conn->close(0, "done");
  co_return sent;
}

// The two numbers use different scales: a loss of 5.0 is five in a hundred, and so is a reorder
// share of 0.05.
struct PathCase {
  const char* name;
  double loss_percent;
  double reorder_share;
};

struct ControllerCase {
  const char* name;
  CongestionControl cc;
};

// Readable names in the test listing.
void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }
void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

class QuicLossTest : public ::testing::TestWithParam<std::tuple<ControllerCase, PathCase>> {
 protected:
  void SetUp() override {
    const std::string why = quil::test::LossyLink::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // sodium_init returns 1 when it has already run, as it has for later tests of the same
    // process, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
  }
};

TEST_P(QuicLossTest, StreamArrivesWholeAcrossTheLossyPath) {
  const auto [controller, pc] = GetParam();
  TransportOptions options;
  options.congestion_control = controller.cc;
  // Declared before io, the endpoints and the relay, so it is destroyed after all of them.
  quil::test::LossyLink link;
  link.set_loss(pc.loss_percent);

  asio::io_context io;
  const Seed ss = seed_of(7), cs = seed_of(8);
  auto sdir = std::make_shared<DeviceDirectory>();
  std::optional<DeviceEndpoint> server, client;
  std::optional<quil::test::ReorderRelay> relay;
  {
    // A socket stays in the network namespace it was created in. Only the construction needs this
    // scope; the threads that run io later do not.
    quil::test::InNamespace in(link.ns_b());
    auto s = build_device_endpoint(io.get_executor(), ss,
                                   udp::endpoint(asio::ip::make_address(link.kAddressB), 0), sdir, options);
    ASSERT_TRUE(s.ok()) << s.error().display();
    server = std::move(*s);
    quil::test::ReorderRelay::Options ro;
    ro.share = pc.reorder_share;
    // The relay needs the server's port, which the kernel picks at bind, so the server has to be
    // built first.
    relay.emplace(link.kAddressB, link.kAddressB, server->endpoint.local_endpoint()->port(), ro);
  }
  {
    quil::test::InNamespace in(link.ns_a());
    auto c = build_device_endpoint(io.get_executor(), cs,
                                   udp::endpoint(asio::ip::make_address(link.kAddressA), 0),
                                   std::make_shared<DeviceDirectory>(), options);
    ASSERT_TRUE(c.ok()) << c.error().display();
    client = std::move(*c);
  }
  // The server shares this directory, so the client can be entered after the server was built, but
  // before any thread runs io. The client's own directory stays empty: it passes the server's key
  // to connect.
  sdir->replace({{make_device_certificate(cs)->public_key, "client"}});
  const auto skey = make_device_certificate(ss)->public_key;
  const udp::endpoint via_relay(asio::ip::make_address(link.kAddressB), relay->port());

  Outcome out;
  Blake3 sent_hash, received_hash;
  std::string server_error, client_error;
  auto transfer = [&]() -> asio::awaitable<void> {
    // An awaitable starts nothing until it is awaited, so both halves begin together in the
    // combined co_await below.
    auto rx = receive_all(server->endpoint, received_hash, server_error);
    auto tx = send_all(client->endpoint, via_relay, skey, sent_hash, client_error);
    asio::steady_timer guard(co_await asio::this_coro::executor, kTransferLimit);
    // Whichever side of || ends first cancels the other. A half that fails returns normally with
    // its error string and so does not cancel its partner, which may wait for a peer that has
    // gone; the guard ends that wait.
    auto both = co_await ((std::move(rx) && std::move(tx)) || guard.async_wait(asio::use_awaitable));
    if (both.index() == 0) {
      out.received = std::get<0>(std::get<0>(both));
      out.sent = std::get<1>(std::get<0>(both));
    } else {
      out.error = "transfer did not end in time";
    }
    server->endpoint.close(0, "shutdown");
    client->endpoint.close(0, "shutdown");
  };
  // Two threads run io; the strand keeps both halves and the guard from running at the same time.
  auto fut = asio::co_spawn(asio::make_strand(io), transfer, asio::use_future);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  // The coroutine refers to locals of this function, so it must have ended before io is stopped.
  // After the joins the results can be read without locking.
  fut.get();
  io.stop();
  t1.join();
  t2.join();

  EXPECT_EQ(out.error, "");
  EXPECT_EQ(client_error, "");
  EXPECT_EQ(server_error, "");
  EXPECT_EQ(out.sent, kBytes);
  EXPECT_EQ(out.received, kBytes);
  EXPECT_TRUE(sent_hash.finalize() == received_hash.finalize()) << "received bytes differ from the sent ones";

  // The path really was as bad as asked.
  const auto counts = link.counts();
  // Integer division gives 16,777; even packets carrying 1500 bytes of data each would need more
  // than that.
  EXPECT_GT(counts.arrived, kBytes / 1500);
  if (pc.loss_percent > 0) {
    EXPECT_GT(counts.dropped, 0u);
  } else {
    EXPECT_EQ(counts.dropped, 0u);
  }
  if (pc.reorder_share > 0) {
    EXPECT_GT(relay->reordered(), 0u);
  }
  RecordProperty("dropped", std::to_string(counts.dropped));
  RecordProperty("reordered", std::to_string(relay->reordered()));
}

// Every controller the transport offers, as any of them may be chosen.
INSTANTIATE_TEST_SUITE_P(Paths, QuicLossTest,
                         ::testing::Combine(::testing::Values(ControllerCase{"Cubic", CongestionControl::Cubic},
                                                              ControllerCase{"Bbr2", CongestionControl::Bbr2},
                                                              ControllerCase{"Bbr", CongestionControl::Bbr},
                                                              ControllerCase{"Reno", CongestionControl::Reno}),
                                            ::testing::Values(PathCase{"Drops5Reorders5", 5.0, 0.05},
                                                              PathCase{"Drops1Reorders20", 1.0, 0.20})),
                         [](const auto& info) {
                           // Gives names such as CubicDrops5Reorders5. GoogleTest needs them
                           // unique and made of letters, digits and underscores, which binds the
                           // name fields of both case types.
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
