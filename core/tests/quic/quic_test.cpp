// QUIC endpoint tests: real endpoints on 127.0.0.1, real handshakes, real streams.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/offload.hpp"
#include "quic_test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using quil::ErrorKind;
using udp = asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const udp::endpoint kLoopback0(asio::ip::make_address("127.0.0.1"), 0);

struct Peer {
  Seed seed;
  PublicKey key;
  std::shared_ptr<DeviceDirectory> directory = std::make_shared<DeviceDirectory>();
  DeviceEndpoint ep;
  udp::endpoint addr;
};

Seed seed_of(std::uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

PublicKey key_of(const Seed& seed) {
  PublicKey pk;
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  return pk;
}

class QuicTest : public ::testing::Test {
 protected:
  asio::io_context io;

  Peer make_peer(std::uint8_t b, TransportOptions opts = {}) {
    Peer p;
    p.seed = seed_of(b);
    p.key = key_of(p.seed);
    auto r = build_device_endpoint(io.get_executor(), p.seed, kLoopback0, p.directory, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    p.ep = std::move(*r);
    p.addr = *p.ep.endpoint.local_endpoint();
    return p;
  }

  // Runs one coroutine to its end on a two-thread io_context. The coroutine (and all it
  // spawns on its executor) runs on one strand: awaitable operators cancel the losing branch
  // from the winner's completion, which is only safe when the branches share a strand.
  template <typename T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 30s) {
    auto fut = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    auto st = fut.wait_for(limit);
    io.stop();
    t1.join();
    t2.join();
    io.restart();
    if (st != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      return T{};
    }
    return fut.get();
  }
};

void know(Peer& listener, const Peer& dialler, std::string id) {
  DeviceDirectory::Map m;
  m[dialler.key] = std::move(id);
  listener.directory->replace(std::move(m));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- certificates -------------------------------------------------------------------------

TEST(DeviceCertificate, TwoCertificatesFromOneSeedCarryTheSameKey) {
  auto seed = seed_of(7);
  auto a = make_device_certificate(seed);
  auto b = make_device_certificate(seed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->public_key, key_of(seed));
  auto ka = peer_key(a->certificate);
  auto kb = peer_key(b->certificate);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(*ka, key_of(seed));
  EXPECT_EQ(*kb, key_of(seed));
  ExpectedKeyVerifier v{key_of(seed)};
  EXPECT_TRUE(v.verify(a->certificate));
  EXPECT_TRUE(v.verify(b->certificate));
  EXPECT_FALSE(ExpectedKeyVerifier{key_of(seed_of(8))}.verify(a->certificate));
}

TEST(DeviceCertificate, HasTheFixedNameDatesAndKeyDocument) {
  auto seed = seed_of(3);
  auto c = make_device_certificate(seed);
  ASSERT_TRUE(c.ok());
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t d{c->certificate.data(), static_cast<unsigned>(c->certificate.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);    // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);  // 4096-01-01
  char san[64];
  size_t san_len = sizeof san;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "quil");
  size_t dummy = 0;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, nullptr, &dummy, nullptr), 0);
  // Self-signed: verifies against itself.
  unsigned status = 0;
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  EXPECT_EQ(status, 0u);
  gnutls_x509_crt_deinit(crt);

  // PKCS#8 v2: version 1, Ed25519, seed, then the public key.
  ASSERT_EQ(c->private_key.size(), 83u);
  EXPECT_EQ(c->private_key[4], 0x01);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), c->private_key.begin() + 16));
  auto pk = key_of(seed);
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), c->private_key.begin() + 51));
}

TEST(PeerKey, RefusesWhatIsNotAnEd25519Certificate) {
  auto garbage = peer_key(Der{0x30, 0x03, 0x02, 0x01, 0x01});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), ErrorKind::Certificate);
  EXPECT_FALSE(garbage.error().text().empty());

  auto ecdsa = quil::test::make_ecdsa_credentials();
  auto r = peer_key(ecdsa.certificate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Certificate);
  EXPECT_EQ(r.error().text(), "peer key is not Ed25519");
  EXPECT_EQ(r.error().display(), "certificate error: peer key is not Ed25519");
}

TEST(DirectoryVerifierTest, AcceptsOnlyKeysOfTheDirectory) {
  auto dir = std::make_shared<DeviceDirectory>();
  auto c = make_device_certificate(seed_of(1));
  ASSERT_TRUE(c.ok());
  DirectoryVerifier v{dir};
  EXPECT_FALSE(v.verify(c->certificate));
  dir->replace({{c->public_key, "dev-1"}});
  EXPECT_TRUE(v.verify(c->certificate));
  EXPECT_EQ(dir->lookup(c->public_key), std::optional<std::string>("dev-1"));
  EXPECT_FALSE(v.verify(quil::test::make_ecdsa_credentials().certificate));
}

// ---- handshakes ---------------------------------------------------------------------------

TEST_F(QuicTest, PinnedMutualHandshakeAndOneStream) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "device-client");
  auto result = run([&]() -> asio::awaitable<std::string> {
    auto srv = [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          if (!inc) co_return "no incoming";
          auto conn = co_await inc->complete();
          if (!conn) co_return "server handshake: " + conn.error().display();
          auto id = identify_peer(*conn, *server.directory);
          if (!id) co_return id.error().display();
          auto bi = co_await conn->accept_bi();
          if (!bi) co_return bi.error().display();
          auto msg = co_await bi->recv.read_to_end(1024);
          if (!msg) co_return msg.error().display();
          auto w = co_await bi->send.write("pong:" + std::string(msg->begin(), msg->end()));
          if (!w) co_return w.error().display();
          auto f = co_await bi->send.finish();
          if (!f) co_return f.error().display();
          co_await conn->closed();
          co_return *id;
        };
    auto cli = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
    if (!conn) co_return "connect: " + conn.error().display();
    // The client sees the listener's certificate, the listener sees ours.
    auto chain = conn->peer_certificates();
    if (!chain || chain->size() != 1 || *peer_key(chain->front()) != server.key)
      co_return "wrong server chain";
    auto bi = co_await conn->open_bi();
    if (!bi) co_return bi.error().display();
    co_await bi->send.write("ping");
    co_await bi->send.finish();
    auto reply = co_await bi->recv.read_to_end(1024);
    if (!reply) co_return reply.error().display();
    conn->close(0, "done");
    co_return std::string(reply->begin(), reply->end());
    };
    auto both = co_await (srv() && cli());
    std::string out = std::get<1>(both) + "|" + std::get<0>(both);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return out;
  }());
  EXPECT_EQ(result, "pong:ping|device-client");
}

TEST_F(QuicTest, OnlyTheKeyCountsNotTheNameOrTheDates) {
  Peer client = make_peer(2);
  Peer server;
  server.seed = seed_of(1);
  server.key = key_of(server.seed);
  auto ep = Endpoint::bind(io.get_executor(), kLoopback0,
                           quil::test::odd_ed25519_credentials(server.seed), server.directory);
  ASSERT_TRUE(ep.ok()) << ep.error().display();
  server.ep.endpoint = *ep;
  server.addr = *ep->local_endpoint();
  know(server, client, "device-client");
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto srv = [&]() -> asio::awaitable<std::string> {
      auto inc = co_await server.ep.endpoint.accept();
      auto conn = co_await inc->complete();
      if (!conn) co_return conn.error().display();
      co_await conn->closed();  // held until the dialler is done
      co_return "accepted";
    };
    auto cli = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
      if (!conn) co_return conn.error().display();
      conn->close(0, "done");
      co_return "connected";
    };
    auto both = co_await (srv() && cli());
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return std::get<0>(both) + "|" + std::get<1>(both);
  }());
  EXPECT_EQ(out, "accepted|connected");
}

TEST_F(QuicTest, AnAbandonedAttemptLeavesTheEndpointUsable) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "c");
  udp::socket silent(io, kLoopback0);
  auto out = run([&]() -> asio::awaitable<std::string> {
    // Race a dial that nobody answers against a short timer; the timer wins and the dial is
    // cancelled where it waits.
    auto lost = co_await (client.ep.endpoint.connect(silent.local_endpoint(), server.key) ||
                          sleep_for(100ms));
    std::string first = lost.index() == 1 ? "abandoned" : "dial finished";
    // Several dials at once on the same endpoint; all reach the listener.
    std::vector<Connection> held, accepted;
    auto srv = [&]() -> asio::awaitable<int> {
      int n = 0;
      for (int i = 0; i < 3; ++i) {
        auto inc = co_await server.ep.endpoint.accept();
        if (!inc) break;
        auto conn = co_await inc->complete();
        if (!conn) continue;
        ++n;
        accepted.push_back(*conn);
      }
      co_return n;
    };
    auto dial = [&]() -> asio::awaitable<int> {
      auto c = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
      if (!c) co_return 0;
      held.push_back(*c);  // kept open until the listener has taken every one
      co_return 1;
    };
    auto all = co_await (srv() && dial() && dial() && dial());
    int dialled = std::get<1>(all) + std::get<2>(all) + std::get<3>(all);
    for (auto& c : held) c.close(0, "done");
    held.clear();
    accepted.clear();
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return first + "|" + std::to_string(std::get<0>(all)) + "|" + std::to_string(dialled);
  }());
  EXPECT_EQ(out, "abandoned|3|3");
}

namespace {
struct Refusal {
  const char* name;
  int variant;
};
}  // namespace

class QuicRefusal : public QuicTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(QuicRefusal, HandshakeIsRefused) {
  const int variant = GetParam().variant;
  TransportOptions client_opts;
  if (variant == 3) client_opts.alpn = "other/1";
  Peer server = make_peer(1);
  Peer client;
  if (variant == 2) {
    // A dialler presenting an ECDSA certificate.
    auto creds = quil::test::make_ecdsa_credentials();
    auto ep = Endpoint::bind(io.get_executor(), kLoopback0, creds, client.directory, client_opts);
    ASSERT_TRUE(ep.ok()) << ep.error().display();
    client.ep.endpoint = *ep;
    client.key = *peer_key(server.ep.certificate);  // unused by the listener
    DeviceDirectory::Map m;
    m[key_of(seed_of(9))] = "someone";
    server.directory->replace(m);
  } else {
    client = make_peer(2, client_opts);
    if (variant != 1) know(server, client, "device-client");  // 1: key not in the directory
  }
  PublicKey expected = variant == 0 ? key_of(seed_of(5)) : server.key;  // 0: wrong expected key

  auto [client_err, server_err] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          if (!inc) co_return "no incoming";
          auto conn = co_await inc->complete();
          if (conn) co_return "accepted";
          co_return std::string(quil::kind_name(conn.error().kind()));
        },
        asio::use_awaitable);
    auto conn = co_await client.ep.endpoint.connect(server.addr, expected, 5000ms);
    std::string c = conn ? "connected" : quil::kind_name(conn.error().kind());
    std::string s = co_await std::move(srv);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return std::make_pair(c, s);
  }());
  EXPECT_EQ(client_err, "QuicConnection");
  EXPECT_EQ(server_err, "QuicConnection");
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicRefusal,
                         ::testing::Values(Refusal{"WrongExpectedKey", 0},
                                           Refusal{"KeyNotInDirectory", 1},
                                           Refusal{"EcdsaCertificate", 2},
                                           Refusal{"WrongAlpn", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicTest, DirectoryChangedAfterHandshakeIsRefusedAtIdentification) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "device-client");
  auto text = run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          auto conn = co_await inc->complete();
          if (!conn) co_return conn.error().display();
          server.directory->replace({});  // the device was removed in the meantime
          auto id = identify_peer(*conn, *server.directory);
          co_return id ? "identified" : id.error().display();
        },
        asio::use_awaitable);
    auto conn = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
    auto s = co_await std::move(srv);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return s;
  }());
  EXPECT_EQ(text, "certificate error: peer no longer in directory");
}

TEST_F(QuicTest, ClosedEndpointRefusesConnectAndEndsAccept) {
  Peer a = make_peer(1);
  Peer b = make_peer(2);
  auto out = run([&]() -> asio::awaitable<std::string> {
    a.ep.endpoint.close(0, "shutdown");
    auto inc = co_await a.ep.endpoint.accept();
    auto conn = co_await a.ep.endpoint.connect(b.addr, b.key, 1000ms);
    b.ep.endpoint.close(0, "shutdown");
    co_return std::string(inc ? "incoming" : "none") + "|" +
        (conn ? "connected" : quil::kind_name(conn.error().kind()));
  }());
  EXPECT_EQ(out, "none|QuicConnect");
  EXPECT_TRUE(a.ep.endpoint.is_closed());
}

TEST_F(QuicTest, BindingAnAddressInUseIsAnIoErrorOfThatKind) {
  Peer a = make_peer(1);
  auto again = build_device_endpoint(io.get_executor(), seed_of(2), a.addr, a.directory);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  EXPECT_EQ(again.error().io_code(), std::errc::address_in_use);
  a.ep.endpoint.close(0, "shutdown");
}

TEST_F(QuicTest, SilentAddressTimesOutWithTheCallersLimit) {
  Peer a = make_peer(1);
  udp::socket silent(io, kLoopback0);  // receives, never answers
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = co_await a.ep.endpoint.connect(silent.local_endpoint(), key_of(seed_of(4)), 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    a.ep.endpoint.close(0, "shutdown");
    if (conn) co_return "connected";
    if (took > 3s) co_return "too slow";
    co_return conn.error().display();
  }());
  EXPECT_EQ(out, "QUIC connection error: timed out");
}

TEST_F(QuicTest, SilentAddressTimesOutWithTheIdleTimeoutWithoutACallersLimit) {
  TransportOptions quick;
  quick.idle_timeout = 300ms;
  Peer a = make_peer(1, quick);
  udp::socket silent(io, kLoopback0);
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await a.ep.endpoint.connect(silent.local_endpoint(), key_of(seed_of(4)));
    a.ep.endpoint.close(0, "shutdown");
    co_return conn ? "connected" : std::string(quil::kind_name(conn.error().kind())) + ":" +
                                       conn.error().display();
  }());
  EXPECT_EQ(out, "QuicConnection:QUIC connection error: timed out");
}

// ---- streams ------------------------------------------------------------------------------

namespace {
// Runs a connected pair and hands the two connections to `body`.
template <typename F>
asio::awaitable<std::string> with_pair(Peer& server, Peer& client, F body) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<std::optional<quil::Result<Connection>>> {
        auto inc = co_await server.ep.endpoint.accept();
        if (!inc) co_return quil::Result<Connection>(quil::CoreError::quic_connection("no incoming"));
        co_return co_await inc->complete();
      },
      asio::use_awaitable);
  auto cc = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
  auto sco = co_await std::move(srv);
  auto& sc = *sco;
  std::string out;
  if (!cc)
    out = "client: " + cc.error().display();
  else if (!sc)
    out = "server: " + sc.error().display();
  else
    out = co_await body(*sc, *cc);
  server.ep.endpoint.close(0, "shutdown");
  client.ep.endpoint.close(0, "shutdown");
  co_return out;
}

// The writing end of a stream checked by digest: a fixed pseudo-random pattern from `seed`,
// hashed as it goes out in 256 KiB pieces; the reader sends its digest of what it read back.
class PatternWriter {
 public:
  explicit PatternWriter(std::uint64_t seed) : x_(seed), chunk_(256 * 1024) {
    crypto_generichash_init(&h_, nullptr, 0, 32);
  }
  // The next `n` bytes of the pattern.
  asio::awaitable<quil::Status> write(SendStream& s, std::size_t n) {
    for (std::size_t sent = 0; sent < n; sent += chunk_.size()) {
      const std::size_t k = std::min(chunk_.size(), n - sent);
      for (std::size_t i = 0; i < k; ++i) {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        chunk_[i] = static_cast<std::uint8_t>(x_ >> 56);
      }
      crypto_generichash_update(&h_, chunk_.data(), k);
      auto w = co_await s.write(std::span<const std::uint8_t>(chunk_.data(), k));
      if (!w) co_return w;
    }
    co_return quil::ok_status();
  }
  // The same through write_owned, each buffer the one the stream gave back last (filled anew);
  // counts the buffers that came back with room for a whole piece.
  asio::awaitable<quil::Status> write_owned(SendStream& s, std::size_t n, std::size_t piece, int& reused) {
    Bytes buf;
    for (std::size_t sent = 0; sent < n; sent += piece) {
      const std::size_t k = std::min(piece, n - sent);
      if (buf.capacity() >= k) ++reused;
      buf.resize(k);
      for (std::size_t i = 0; i < k; ++i) {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        buf[i] = static_cast<std::uint8_t>(x_ >> 56);
      }
      crypto_generichash_update(&h_, buf.data(), k);
      auto writing = s.write_owned(std::move(buf));
      auto w = co_await std::move(writing);
      if (!w) co_return std::move(w).error();
      buf = std::move(*w);
    }
    co_return quil::ok_status();
  }
  // Finishes the stream and compares the reader's digest with ours: " digest ok",
  // " digest mismatch" or the failure.
  asio::awaitable<std::string> finish(BiStream& bi) {
    auto f = co_await bi.send.finish();
    if (!f) co_return f.error().display();
    std::uint8_t mine[32];
    crypto_generichash_final(&h_, mine, 32);
    auto theirs = co_await bi.recv.read_exact(32);
    if (!theirs) co_return theirs.error().display();
    const bool same = std::equal(mine, mine + 32, theirs->begin());
    co_return same ? " digest ok" : " digest mismatch";
  }

 private:
  crypto_generichash_state h_;
  std::uint64_t x_;
  std::vector<std::uint8_t> chunk_;
};
}  // namespace

TEST_F(QuicTest, SixtyFourMiBCrossOneStreamUnderBackpressure) {
  TransportOptions small;
  small.stream_window = 256 * 1024;
  small.max_stream_window = 1 << 20;
  small.connection_window = 512 * 1024;
  small.max_connection_window = 2 << 20;
  small.send_buffer = 1 << 20;
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr std::size_t kTotal = 64u << 20;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      auto reader = [&]() -> asio::awaitable<std::string> {
            auto bi = co_await sc.accept_bi();
            if (!bi) co_return bi.error().display();
            crypto_generichash_state h;
            crypto_generichash_init(&h, nullptr, 0, 32);
            std::vector<std::uint8_t> buf(256 * 1024);
            std::size_t total = 0;
            int pieces = 0;
            for (;;) {
              auto r = co_await bi->recv.read_some(buf);
              if (!r) co_return r.error().display();
              if (*r == 0) break;
              crypto_generichash_update(&h, buf.data(), *r);
              total += *r;
              // A slow consumer now and then, so the sender has to wait for credit.
              if (++pieces % 64 == 0) co_await sleep_for(2ms);
            }
            std::uint8_t digest[32];
            crypto_generichash_final(&h, digest, 32);
            co_await bi->send.write(std::span<const std::uint8_t>(digest, 32));
            co_await bi->send.finish();
            co_return "read " + std::to_string(total);
          };
      auto writer = [&]() -> asio::awaitable<std::string> {
      auto bi = co_await cc.open_bi();
      if (!bi) co_return bi.error().display();
      PatternWriter pattern(12345);
      auto w = co_await pattern.write(bi->send, kTotal);
      if (!w) co_return w.error().display();
      auto verdict = co_await pattern.finish(*bi);
      cc.close(0, "done");
      co_return verdict;
      };
      auto both = co_await (reader() && writer());
      co_return std::get<0>(both) + std::get<1>(both);
    });
  }());
  EXPECT_EQ(out, "read " + std::to_string(kTotal) + " digest ok");
}

// Buffers handed over whole and bytes copied in, in turns, arrive in order under backpressure
// (small windows, a slow reader); the stream gives acknowledged buffers back for reuse. An
// owned write to a peer that stops reading ends at the stall limit like a copied one.
TEST_F(QuicTest, OwnedBuffersAndCopiedBytesCrossOneStreamInOrder) {
  TransportOptions small;
  small.stream_window = 256 * 1024;
  small.max_stream_window = 1 << 20;
  small.connection_window = 512 * 1024;
  small.max_connection_window = 2 << 20;
  small.send_buffer = 1 << 20;
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr std::size_t kRound = 2u << 20;
  constexpr int kRounds = 8;
  int reused = 0;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc) -> asio::awaitable<std::string> {
      auto reader = [&]() -> asio::awaitable<std::string> {
        auto bi = co_await sc.accept_bi();
        if (!bi) co_return bi.error().display();
        crypto_generichash_state h;
        crypto_generichash_init(&h, nullptr, 0, 32);
        std::vector<std::uint8_t> buf(100 * 1000);
        std::size_t total = 0;
        int pieces = 0;
        for (;;) {
          auto r = co_await bi->recv.read_some(buf);
          if (!r) co_return r.error().display();
          if (*r == 0) break;
          crypto_generichash_update(&h, buf.data(), *r);
          total += *r;
          if (++pieces % 32 == 0) co_await sleep_for(2ms);
        }
        std::uint8_t digest[32];
        crypto_generichash_final(&h, digest, 32);
        co_await bi->send.write(std::span<const std::uint8_t>(digest, 32));
        co_await bi->send.finish();
        co_return "read " + std::to_string(total);
      };
      auto writer = [&]() -> asio::awaitable<std::string> {
        auto bi = co_await cc.open_bi();
        if (!bi) co_return bi.error().display();
        PatternWriter pattern(777);
        for (int round = 0; round < kRounds; ++round) {
          // Owned pieces of uneven sizes, from one byte to more than the whole send buffer.
          constexpr std::size_t kPieces[kRounds] = {1, 65'537, 262'144, 1'500'000, 3'000, 65'537, 262'144, 1'500'000};
          const std::size_t piece = kPieces[round];
          auto owned = co_await pattern.write_owned(bi->send, round == 0 ? 1 : kRound, piece, reused);
          if (!owned) co_return owned.error().display();
          auto copied = co_await pattern.write(bi->send, kRound / 3);
          if (!copied) co_return copied.error().display();
        }
        auto verdict = co_await pattern.finish(*bi);
        co_return verdict;
      };
      auto both = co_await (reader() && writer());
      std::string log = std::get<0>(both) + std::get<1>(both) + ";";
      // A reader that never reads: the owned writes fill the buffer, then the stall limit ends one.
      auto a = co_await cc.open_bi();
      a->send.set_stall_limit(300ms);
      co_await a->send.write("h");
      auto b = co_await sc.accept_bi();
      quil::Result<Bytes> w = Bytes(64u << 10, 7);
      for (int i = 0; i < 256 && w; ++i) {
        Bytes next(64u << 10, 7);
        auto writing = a->send.write_owned(std::move(next));
        w = co_await std::move(writing);
      }
      log += w ? "wrote all" : std::string(quil::kind_name(w.error().kind())) + ":" + w.error().display();
      cc.close(0, "done");
      co_return log;
    });
  }());
  const std::size_t total = 1 + (kRounds - 1) * kRound + kRounds * (kRound / 3);
  EXPECT_EQ(out, "read " + std::to_string(total) + " digest ok;QuicWrite:QUIC stream error: stalled: the peer took nothing in time");
  EXPECT_GT(reused, 0);
}

// Each read and each write races a timer of a few microseconds, so the loser's cancellation
// often arrives from another thread while the endpoint completes the same operation on its
// strand. Nothing may crash, and the streams keep working afterwards.
TEST_F(QuicTest, CancellationRacingCompletionLeavesTheStreamsWorking) {
  TransportOptions small;
  small.stream_window = 16 * 1024;
  small.max_stream_window = 16 * 1024;
  small.send_buffer = 16 * 1024;
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr int kRounds = 1500;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      auto bi = co_await cc.open_bi();
      if (!bi) co_return bi.error().display();
      auto first = co_await bi->send.write("x");  // the peer learns of the stream by its data
      if (!first) co_return first.error().display();
      auto in = co_await sc.accept_bi();
      if (!in) co_return in.error().display();
      auto writer = [&]() -> asio::awaitable<std::string> {
        std::vector<std::uint8_t> chunk(4096, 0x5a);
        for (int i = 0; i < kRounds; ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor,
                               std::chrono::microseconds(i % 40));
          co_await (bi->send.write(chunk) || t.async_wait(asio::use_awaitable));
        }
        auto f = co_await bi->send.finish();
        co_return f ? "" : f.error().display();
      };
      auto reader = [&]() -> asio::awaitable<std::string> {
        std::vector<std::uint8_t> buf(1024);
        for (int i = 0;; ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor,
                               std::chrono::microseconds(i % 40));
          auto r = co_await (in->recv.read_some(buf) || t.async_wait(asio::use_awaitable));
          if (r.index() != 0) continue;
          auto& got = std::get<0>(r);
          if (!got) co_return got.error().display();
          if (*got == 0) co_return "";  // the writer finished and everything was read
        }
      };
      auto both = co_await (writer() && reader());
      std::string log = std::get<0>(both) + std::get<1>(both);
      // The other direction still carries data, and the connection is still up.
      auto w = co_await in->send.write("done");
      if (!w) co_return log + w.error().display();
      co_await in->send.finish();
      auto back = co_await bi->recv.read_to_end(16);
      if (!back) co_return log + back.error().display();
      log += std::string(back->begin(), back->end());
      log += cc.is_closed() ? "|closed" : "|open";
      cc.close(0, "done");
      co_return log;
    });
  }());
  EXPECT_EQ(out, "done|open");
}

TEST_F(QuicTest, FinishEarlyEndResetAndStopAreSeen) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "c");
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      std::string log;
      // 1: early end: four bytes then finish, the reader wanted ten.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("abcd");
        co_await a->send.finish();
        auto again = co_await a->send.finish();
        log += again ? "finish twice ok;" : again.error().display() + ";";
        auto b = co_await sc.accept_bi();
        std::vector<std::uint8_t> ten(10);
        auto r = co_await b->recv.read_exact(std::span<std::uint8_t>(ten));
        log += r ? "exact ok;" : std::string(quil::kind_name(r.error().kind())) + ":" + r.error().display() + ";";
        auto z = co_await b->recv.read_some(std::span<std::uint8_t>(ten));
        log += z ? "then " + std::to_string(*z) + ";" : z.error().display() + ";";
      }
      // 2: reset by the sender.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("xyz");
        auto b = co_await sc.accept_bi();
        auto first = co_await b->recv.read_exact(3);
        co_await a->send.reset(7);
        std::vector<std::uint8_t> buf(8);
        auto r = co_await b->recv.read_some(std::span<std::uint8_t>(buf));
        log += r ? "read after reset;" : r.error().display() + ";";
      }
      // 3: the receiver stops; the sender's writes soon fail and stopped() reports it.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("hello");
        auto b = co_await sc.accept_bi();
        auto h = co_await b->recv.read_exact(5);
        co_await b->recv.stop(5);
        quil::Status w = quil::ok_status();
        for (int i = 0; i < 200 && w; ++i) {
          w = co_await a->send.write("more");
          co_await sleep_for(2ms);
        }
        log += w ? "write ok;" : std::string(quil::kind_name(w.error().kind())) + ":" +
                                     w.error().display().substr(0, 42) + ";";
        auto code = co_await a->send.stopped();
        log += code ? "stopped;" : "not stopped;";
        auto f = co_await a->send.finish();
        log += f ? "finish ok;" : "finish refused;";
      }
      // 4: read_to_end over the limit.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("0123456789");
        co_await a->send.finish();
        auto b = co_await sc.accept_bi();
        auto r = co_await b->recv.read_to_end(3);
        log += r ? "to end ok;" : r.error().display() + ";";
      }
      // 5: close with a code and reason: the peer's next accept fails with them.
      cc.close(0, "done");
      auto next = co_await sc.accept_bi();
      log += next ? "accepted" : next.error().display();
      co_return log;
    });
  }());
  EXPECT_EQ(out,
            "QUIC stream error: closed stream;"
            "QuicRead:QUIC stream error: stream finished early (4 bytes read);"
            "then 0;"
            "QUIC stream error: stream reset by peer: error 7;"
            "QuicWrite:QUIC stream error: sending stopped by peer;"
            "stopped;"
            "finish refused;"
            "QUIC stream error: stream too long;"
            "QUIC connection error: closed by peer: done (code 0)");
}

namespace {
asio::awaitable<void> trickle(SendStream send, int bytes, std::chrono::milliseconds gap) {
  for (int i = 0; i < bytes; ++i) {
    co_await sleep_for(gap);
    co_await send.write("x");
  }
  co_await send.finish();
}
}  // namespace

TEST_F(QuicTest, StallLimitsEndOnlyWaitsThatSeeNothingForThatLong) {
  // Small windows and buffers, so that a reader that stops holds the writer back at once.
  TransportOptions small;
  small.stream_window = small.max_stream_window = 64u << 10;
  small.connection_window = small.max_connection_window = 128u << 10;
  small.send_buffer = 64u << 10;
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr auto kLimit = 300ms;
  std::vector<std::chrono::milliseconds> took;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc) -> asio::awaitable<std::string> {
      std::string log;
      auto since = [t0 = std::chrono::steady_clock::now()] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      };
      auto ex = co_await asio::this_coro::executor;
      // 1: a reader whose peer sends nothing after the first byte.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("h");
        auto b = co_await sc.accept_bi();
        b->recv.set_stall_limit(kLimit);
        auto first = co_await b->recv.read_exact(1);
        const auto start = since();
        std::vector<std::uint8_t> buf(8);
        auto r = co_await b->recv.read_some(std::span<std::uint8_t>(buf));
        took.push_back(since() - start);
        log += r ? "read " + std::to_string(*r) + ";" : std::string(quil::kind_name(r.error().kind())) + ":" + r.error().display() + ";";
      }
      // 2: a byte every half limit for three limits: every wait sees progress in time.
      {
        auto a = co_await cc.open_bi();
        co_await a->send.write("h");
        auto b = co_await sc.accept_bi();
        b->recv.set_stall_limit(kLimit);
        asio::co_spawn(ex, trickle(a->send, 6, kLimit / 2), asio::detached);
        auto all = co_await b->recv.read_to_end(100);
        log += all ? "trickle " + std::to_string(all->size()) + ";" : all.error().display() + ";";
      }
      // 3: a writer whose reader stops reading.
      {
        auto a = co_await cc.open_bi();
        a->send.set_stall_limit(kLimit);
        co_await a->send.write("h");
        auto b = co_await sc.accept_bi();  // and never read
        std::vector<std::uint8_t> chunk(16u << 10, 7);
        quil::Status w = quil::ok_status();
        auto last_written = since();
        for (int i = 0; i < 256 && w; ++i) {
          w = co_await a->send.write(std::span<const std::uint8_t>(chunk));
          if (w) last_written = since();
        }
        took.push_back(since() - last_written);
        log += w ? "wrote all;" : std::string(quil::kind_name(w.error().kind())) + ":" + w.error().display() + ";";
      }
      co_return log;
    });
  }());
  EXPECT_EQ(out,
            "QuicRead:QUIC stream error: stalled: nothing received in time;"
            "trickle 7;"
            "QuicWrite:QUIC stream error: stalled: the peer took nothing in time;");
  ASSERT_EQ(took.size(), 2u);
  for (auto t : took) {
    EXPECT_GE(t, kLimit - 10ms);
    EXPECT_LT(t, kLimit + 1000ms);
  }
}

TEST_F(QuicTest, ClosedStreamsGiveThePeerNewStreamCredit) {
  TransportOptions few;
  few.max_bidi_streams = 4;
  Peer server = make_peer(1, few);
  Peer client = make_peer(2, few);
  know(server, client, "c");
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      int done = 0;
      for (int i = 0; i < 12; ++i) {  // three times the limit, one after the other
        auto a = co_await cc.open_bi();
        if (!a) co_return a.error().display();
        co_await a->send.write("x");
        co_await a->send.finish();
        auto b = co_await sc.accept_bi();
        if (!b) co_return b.error().display();
        auto x = co_await b->recv.read_to_end(8);
        co_await b->send.finish();
        auto end = co_await a->recv.read_to_end(0);
        if (x && end) ++done;
      }
      cc.close(0, "done");
      co_return std::to_string(done);
    });
  }());
  EXPECT_EQ(out, "12");
}

TEST_F(QuicTest, IdleTimeoutEndsAQuietConnection) {
  TransportOptions quick;
  quick.idle_timeout = 300ms;
  quick.keep_alive = 0ms;
  Peer server = make_peer(1, quick);
  Peer client = make_peer(2, quick);
  know(server, client, "c");
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      auto t0 = std::chrono::steady_clock::now();
      auto e = co_await cc.closed();
      auto took = std::chrono::steady_clock::now() - t0;
      auto se = co_await sc.closed();
      if (took > 2s) co_return "too slow";
      co_return e.display() + "|" + se.display();
    });
  }());
  EXPECT_EQ(out, "QUIC connection error: timed out|QUIC connection error: timed out");
}

TEST_F(QuicTest, KeepAliveOfTheListenerKeepsTheConnectionOpen) {
  TransportOptions quick;
  quick.idle_timeout = 600ms;
  quick.keep_alive = 100ms;
  Peer server = make_peer(1, quick);
  Peer client = make_peer(2, quick);
  know(server, client, "c");
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
      co_await sleep_for(1500ms);  // well past the idle time-out
      std::string s = std::string(cc.is_closed() ? "closed" : "open") + "|" +
                      (sc.is_closed() ? "closed" : "open");
      cc.close(0, "done");
      co_return s;
    });
  }());
  EXPECT_EQ(out, "open|open");
}

TEST_F(QuicTest, DroppingTheLastHandleClosesTheConnection) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "c");
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto srv = [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          auto conn = co_await inc->complete();
          if (!conn) co_return conn.error().display();
          auto e = co_await conn->closed();
          co_return e.display();
        };
    auto cli = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
      if (!conn) co_return conn.error().display();
      co_return "";
    };
    auto both = co_await (srv() && cli());
    auto s = std::get<0>(both) + std::get<1>(both);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return s;
  }());
  EXPECT_EQ(out, "QUIC connection error: closed by peer: no reason (code 0)");
}

// ---- batched packet protection ------------------------------------------------------------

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
  auto reader = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await sc.accept_bi();
    if (!bi) co_return bi.error().display();
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 32);
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    bool told = !updates.wanted;
    for (;;) {
      const std::size_t want = told ? buf.size() : std::min(buf.size(), total / 2 - got);
      auto r = co_await bi->recv.read_some(std::span<std::uint8_t>(buf.data(), want));
      if (!r) co_return r.error().display();
      if (*r == 0) break;
      crypto_generichash_update(&h, buf.data(), *r);
      got += *r;
      if (!told && got == total / 2) {
        told = true;
        const std::uint8_t half = 1;
        co_await bi->send.write(std::span<const std::uint8_t>(&half, 1));
      }
    }
    std::uint8_t digest[32];
    crypto_generichash_final(&h, digest, 32);
    co_await bi->send.write(std::span<const std::uint8_t>(digest, 32));
    co_await bi->send.finish();
    co_return "read " + std::to_string(got);
  };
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
  auto both = co_await (reader() && writer());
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
