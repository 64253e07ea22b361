// The listening endpoint under hostile datagrams: forged first packets, floods of genuine
// handshakes that never finish. Real endpoints and plain UDP sockets on 127.0.0.x.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/initial_check.hpp"
#include "support/retry_flood.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using udp = asio::ip::udp;

namespace {

udp::endpoint loopback(int last_byte, unsigned short port = 0) {
  return udp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(last_byte)), port);
}

struct Peer {
  Seed seed;
  PublicKey key;
  std::shared_ptr<DeviceDirectory> directory = std::make_shared<DeviceDirectory>();
  DeviceEndpoint ep;
  udp::endpoint addr;
};

class HostileTest : public ::testing::Test {
 public:
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread runner{[this] { io.run(); }};

  ~HostileTest() override {
    guard.reset();
    io.stop();
    runner.join();
  }

  Peer make_peer(std::uint8_t b, TransportOptions opts = {}) {
    Peer p;
    p.seed.fill(b);
    std::uint8_t sk[64];
    crypto_sign_seed_keypair(p.key.data(), sk, p.seed.data());
    auto r = build_device_endpoint(io.get_executor(), p.seed, loopback(1), p.directory, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    p.ep = std::move(*r);
    p.addr = *p.ep.endpoint.local_endpoint();
    return p;
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future);
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // Waits (a bounded while) until the endpoint's counts satisfy `pred`, and gives them.
  template <typename P>
  Endpoint::Counts wait_counts(const Endpoint& ep, P pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    Endpoint::Counts c = ep.counts();
    while (!pred(c) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      c = ep.counts();
    }
    return c;
  }
};

void know(Peer& listener, const Peer& dialler, std::string id) {
  DeviceDirectory::Map m;
  m[dialler.key] = std::move(id);
  listener.directory->replace(std::move(m));
}

// A datagram that parses as a client's first Initial (version 1, random connection ids, 1200
// bytes) whose protected payload is random, so it can never be decrypted.
std::vector<std::uint8_t> forged_initial(std::mt19937_64& rng) {
  std::vector<std::uint8_t> p(1200);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  p[i++] = 0xc3;  // long header, Initial, 4-byte packet number
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 1;
  p[i++] = 18;  // destination id length; its bytes stay random
  i += 18;
  p[i++] = 8;  // source id length
  i += 8;
  p[i++] = 0;  // no token
  const std::size_t rest = p.size() - i - 2;
  p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  p[i++] = static_cast<std::uint8_t>(rest & 0xff);
  return p;
}

// Genuine first flights of `n` handshakes that will never go on: a dialler's Initials caught
// by a socket that never answers, each attempt with connection ids of its own.
std::vector<std::vector<std::uint8_t>> genuine_initials(HostileTest& t, asio::io_context& io, Peer& dialler,
                                                         const PublicKey& key, int n) {
  udp::socket silent(io, loopback(1));
  for (int i = 0; i < n; ++i) {
    auto r = t.run([&]() -> asio::awaitable<bool> {
      auto c = co_await dialler.ep.endpoint.connect(silent.local_endpoint(), key, 30ms);
      co_return c.ok();
    }());
    EXPECT_FALSE(r);
  }
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> by_dcid;
  silent.non_blocking(true);
  for (;;) {
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t got = silent.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    buf.resize(got);
    if (got < 7 || (buf[0] & 0xf0) != 0xc0) continue;
    std::vector<std::uint8_t> dcid(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    by_dcid.emplace(std::move(dcid), std::move(buf));
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& [k, v] : by_dcid) out.push_back(std::move(v));
  EXPECT_EQ(out.size(), static_cast<std::size_t>(n));
  return out;
}

asio::awaitable<std::string> connect_once(Peer& server, Peer& client) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<std::string> {
        auto inc = co_await server.ep.endpoint.accept();
        if (!inc) co_return "no incoming";
        auto done = co_await inc->complete();
        co_return done ? "ok" : done.error().display();
      },
      asio::use_awaitable);
  auto cc = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
  auto s = co_await std::move(srv);
  if (!cc) co_return "client: " + cc.error().display();
  co_return s;
}

}  // namespace

TEST_F(HostileTest, ForgedInitialsLeaveNothingBehindAndARealPeerStillConnects) {
  Peer listener = make_peer(1);
  Peer dialler = make_peer(2);
  know(listener, dialler, "dialler");
  {
    udp::socket flood(io, loopback(1));
    std::mt19937_64 rng(7);
    // In bursts, so that the listener really reads most of them rather than the kernel
    // dropping them.
    for (int burst = 0; burst < 40; ++burst) {
      for (int i = 0; i < 500; ++i) flood.send_to(asio::buffer(forged_initial(rng)), listener.addr);
      std::this_thread::sleep_for(2ms);
    }
  }
  // The real peer's packets come after the flood's on the same socket: once it is through, the
  // listener has handled every forged one it ever will.
  EXPECT_EQ(run(connect_once(listener, dialler)), "ok");
  auto c = listener.ep.endpoint.counts();
  EXPECT_EQ(c.connections, 1u);
  EXPECT_EQ(c.half_open, 0u);
  listener.ep.endpoint.close(0, "shutdown");
  dialler.ep.endpoint.close(0, "shutdown");
}

TEST_F(HostileTest, HalfOpenConnectionsAreCappedPerAddressAndInAllAndEndAtTheHandshakeLimit) {
  TransportOptions opts;
  opts.max_half_open = 5;
  opts.max_half_open_per_address = 2;
  // Long enough that the counts below are read well before it, even on a loaded machine.
  opts.handshake_timeout = 3000ms;
  Peer listener = make_peer(1, opts);
  Peer dialler = make_peer(2);
  know(listener, dialler, "dialler");
  auto flights = genuine_initials(*this, io, dialler, listener.key, 9);
  ASSERT_EQ(flights.size(), 9u);

  // Three handshakes from each of three addresses: two of each fit the per-address cap, and
  // the fifth fills the endpoint.
  std::vector<std::unique_ptr<udp::socket>> sources;
  for (int a = 1; a <= 3; ++a) sources.push_back(std::make_unique<udp::socket>(io, loopback(a)));
  std::size_t k = 0;
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 3; ++i) sources[a]->send_to(asio::buffer(flights[k++]), listener.addr);
  auto c = wait_counts(listener.ep.endpoint, [](auto c) { return c.half_open >= 5; });
  std::this_thread::sleep_for(100ms);  // anything the caps let through would show by now
  c = listener.ep.endpoint.counts();
  EXPECT_EQ(c.half_open, 5u);
  EXPECT_EQ(c.connections, 5u);

  // Each of them ends at the handshake limit, though its peer never sent another byte.
  auto outcomes = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<Incoming> accepted;
    for (int i = 0; i < 5; ++i) {
      auto inc = co_await listener.ep.endpoint.accept();
      if (!inc) break;
      accepted.push_back(std::move(*inc));
    }
    std::vector<std::string> out;
    for (auto& inc : accepted) {
      auto done = co_await inc.complete();
      out.push_back(done ? "established" : done.error().display());
    }
    co_return out;
  }());
  EXPECT_EQ(outcomes, std::vector<std::string>(5, "QUIC connection error: timed out"));
  c = wait_counts(listener.ep.endpoint, [](auto c) { return c.connections == 0; });
  EXPECT_EQ(c.connections, 0u);
  EXPECT_EQ(c.half_open, 0u);

  // The slots are free again for a real peer.
  EXPECT_EQ(run(connect_once(listener, dialler)), "ok");
  listener.ep.endpoint.close(0, "shutdown");
  dialler.ep.endpoint.close(0, "shutdown");
}

TEST_F(HostileTest, TheStatelessCheckTellsGenuineInitialsFromForgedOnes) {
  using quil::quic::detail::check_client_initial;
  using quil::quic::detail::InitialCheck;
  Peer listener = make_peer(1);
  Peer dialler = make_peer(2);
  auto flights = genuine_initials(*this, io, dialler, listener.key, 2);
  ASSERT_EQ(flights.size(), 2u);
  std::mt19937_64 rng(3);
  for (const auto& f : flights) {
    EXPECT_EQ(check_client_initial(f.data(), f.size()), InitialCheck::Decrypts);
    // Any flipped bit, in the header (authenticated) or in the payload, fails.
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, f.size() / 2, f.size() - 1}) {
      auto bad = f;
      bad[at] ^= 0x04;
      EXPECT_EQ(check_client_initial(bad.data(), bad.size()), InitialCheck::Fails) << at;
    }
    // Cut short.
    EXPECT_EQ(check_client_initial(f.data(), 40), InitialCheck::Fails);
    // Another version is not for this check to judge.
    auto other = f;
    other[4] = 2;
    EXPECT_EQ(check_client_initial(other.data(), other.size()), InitialCheck::Unknown);
  }
  for (int i = 0; i < 100; ++i) {
    auto forged = forged_initial(rng);
    EXPECT_EQ(check_client_initial(forged.data(), forged.size()), InitialCheck::Fails);
  }
  listener.ep.endpoint.close(0, "shutdown");
  dialler.ep.endpoint.close(0, "shutdown");
}

TEST_F(HostileTest, PastTheRetryMarkOnlyPeersThatProveTheirAddressTakeASlot) {
  TransportOptions opts;
  opts.max_half_open = 8;
  opts.max_half_open_per_address = 8;
  opts.retry_above = 2;
  opts.handshake_timeout = 3000ms;
  Peer listener = make_peer(1, opts);
  Peer dialler = make_peer(2);
  know(listener, dialler, "dialler");
  auto flights = genuine_initials(*this, io, dialler, listener.key, 5);
  ASSERT_EQ(flights.size(), 5u);

  // A replaying source that never answers: the first two take slots, the other three only get
  // a Retry each, which it ignores.
  udp::socket replayer(io, loopback(1));
  for (const auto& f : flights) replayer.send_to(asio::buffer(f), listener.addr);
  std::size_t retries = 0;
  replayer.non_blocking(true);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (retries < 3 && std::chrono::steady_clock::now() < until) {
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t got = replayer.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (got > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;  // long header, type Retry
  }
  EXPECT_EQ(retries, 3u);
  auto c = listener.ep.endpoint.counts();
  EXPECT_EQ(c.half_open, 2u);

  // A real peer answers the Retry, comes back with its token and connects.
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
              // The two replayed handshakes are first in the queue; they stay half-open (so the
              // real peer is past the mark too) while it connects.
              std::vector<Incoming> replayed;
              for (int i = 0; i < 2; ++i) {
                auto inc = co_await listener.ep.endpoint.accept();
                if (inc) replayed.push_back(std::move(*inc));
              }
              auto s = co_await connect_once(listener, dialler);
              if (listener.ep.endpoint.counts().half_open != 2) s += " (the replayed ones went early)";
              co_return s;
            }()),
            "ok");
  listener.ep.endpoint.close(0, "shutdown");
  dialler.ep.endpoint.close(0, "shutdown");
}

namespace {

// Completes the handshake and keeps the connection (closing it at once could fail the
// dialler's connect, which waits for the handshake to be confirmed).
struct Served {
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<Connection> kept;
};

asio::awaitable<void> complete_into(Incoming in, Served* served) {
  auto done = co_await in.complete();
  std::lock_guard l(served->mu);
  served->outcomes.push_back(done ? "ok" : done.error().display());
  if (done) served->kept.push_back(std::move(*done));
}

}  // namespace

// An attacker that starts real handshakes from twenty addresses and answers every Retry, so
// that each one proves its address and takes a slot, then never sends its certificate.
TEST_F(HostileTest, RetryAnsweringHandshakesGiveWaySoARealPeerStillConnects) {
  TransportOptions opts;  // the caps and the Retry mark as shipped
  opts.unchecked_handshake_timeout = 1000ms;
  Peer listener = make_peer(1, opts);
  Peer dialler = make_peer(2);
  know(listener, dialler, "dialler");
  // The listener's side as the accept loop has it: every incoming connection is held while its
  // handshake runs (the flood's too, so none goes early); the dialler's are completed.
  Served served;
  auto accept_all = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Incoming> held;
    for (;;) {
      auto inc = co_await listener.ep.endpoint.accept();
      if (!inc) co_return;
      if (inc->remote_address().address() != dialler.addr.address()) {
        held.push_back(std::move(*inc));
        continue;
      }
      asio::co_spawn(ex, complete_into(std::move(*inc), &served), asio::detached);
    }
  };
  auto accepting = asio::co_spawn(asio::make_strand(io), accept_all, asio::use_future);
  {
    quil::test::RetryFlood flood({listener.addr, 20, 2, 300});
    auto c = wait_counts(listener.ep.endpoint, [&](auto c) { return c.half_open >= opts.max_half_open; });
    ASSERT_EQ(c.half_open, opts.max_half_open) << "the flood never filled the slots";
    ASSERT_GT(flood.counts().retries_answered, 0u);
    // Three dials from another address, each within the desktop's dialling limit, while the
    // flood keeps every slot taken.
    for (int i = 0; i < 3; ++i) {
      // Some time into the flood each time, with every slot taken.
      std::this_thread::sleep_for(300ms);
      c = wait_counts(listener.ep.endpoint, [&](auto c) { return c.half_open >= opts.max_half_open; });
      EXPECT_EQ(c.half_open, opts.max_half_open) << "dial " << i;
      const auto t0 = std::chrono::steady_clock::now();
      auto outcome = run([&]() -> asio::awaitable<std::string> {
        auto cc = co_await dialler.ep.endpoint.connect(listener.addr, listener.key, 2000ms);
        co_return cc ? "ok" : cc.error().display();
      }());
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(outcome, "ok") << "dial " << i;
      EXPECT_LT(took, 2000ms) << "dial " << i;
      c = listener.ep.endpoint.counts();
      EXPECT_LE(c.half_open, opts.max_half_open);
    }
    EXPECT_GT(flood.counts().retries_answered, 200u);
  }
  // What the flood left ends at the shorter limit of handshakes that never reached the
  // peer-key check, long before the handshake limit.
  const auto stopped = std::chrono::steady_clock::now();
  auto c = wait_counts(listener.ep.endpoint, [](auto c) { return c.half_open == 0; }, 5000ms);
  EXPECT_EQ(c.half_open, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3000ms);
  listener.ep.endpoint.close(0, "shutdown");
  EXPECT_EQ(accepting.wait_for(5s), std::future_status::ready);
  {
    std::lock_guard l(served.mu);
    EXPECT_EQ(served.outcomes, std::vector<std::string>(3, "ok"));
    served.kept.clear();
  }
  dialler.ep.endpoint.close(0, "shutdown");
}
