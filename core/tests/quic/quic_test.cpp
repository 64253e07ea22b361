// QUIC endpoint tests: device certificates and handshakes, on real endpoints on 127.0.0.1.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"
#include "quic_test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using namespace quil::quic::fixture;
using quil::ErrorKind;
using udp = asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

// ---- certificates -------------------------------------------------------------------------

TEST(DeviceCertificate, TwoCertificatesFromOneSeedCarryTheSameKey) {
  // The two certificates are compared by the key they carry and not byte for byte, so the test
  // holds even if their encodings differ.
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
  // The same certificate is refused once the pinned key is that of seed 8, which shows that the
  // two accepting checks above depend on the key.
  EXPECT_FALSE(ExpectedKeyVerifier{key_of(seed_of(8))}.verify(a->certificate));
}

// Reads the certificate back through GnuTLS, an independent parser, instead of comparing it with
// stored bytes. The key document is checked by offset.
TEST(DeviceCertificate, HasTheFixedNameDatesAndKeyDocument) {
  auto seed = seed_of(3);
  auto c = make_device_certificate(seed);
  ASSERT_TRUE(c.ok());
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // The datum only borrows the bytes of c->certificate, so c has to stay alive while GnuTLS parses
  // them.
  gnutls_datum_t d{c->certificate.data(), static_cast<unsigned>(c->certificate.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  // 1970 to 1975 is 1826 days with the leap day of 1972, and 1826 * 86400 = 157766400. The expiry
  // value below does not fit in 32 bits, so the comparison needs a 64-bit time_t.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);    // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);  // 4096-01-01
  char san[64];
  // san_len goes in as the capacity of the buffer and comes back as the length of the name, which
  // is why the string below is built from san_len and not from a terminator.
  size_t san_len = sizeof san;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "quil");
  size_t dummy = 0;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, nullptr, &dummy, nullptr), 0);
  // Self-signed: verifies against itself.
  unsigned status = 0;
  // The certificate is passed as its own list of one issuer. Time checks are off, so the outcome
  // rests on the signature and not on the clock of the machine.
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  // A return value of 0 only says that the verification ran; the verdict is in the status bits, so
  // both are checked.
  EXPECT_EQ(status, 0u);
  gnutls_x509_crt_deinit(crt);

  // PKCS#8 v2: version 1, Ed25519, seed, then the public key.
  ASSERT_EQ(c->private_key.size(), 83u);
  // The size assertion above keeps the fixed offsets below in range. The version is the value byte
  // of the integer that follows the two-byte sequence header, hence offset 4.
  EXPECT_EQ(c->private_key[4], 0x01);
  // The seed fills bytes 16 to 47 and the public key bytes 51 to 82, the last of the 83. The three
  // bytes between them are the header of the public key field.
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), c->private_key.begin() + 16));
  auto pk = key_of(seed);
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), c->private_key.begin() + 51));
}

// Covers two stages of refusal that share one error kind: bytes that do not parse as a
// certificate, and a certificate that parses but holds a key of another type.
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
  // display() puts a prefix for the error kind before text(), so callers that compare strings must
  // know which of the two they hold.
  EXPECT_EQ(r.error().display(), "certificate error: peer key is not Ed25519");
}

TEST(DirectoryVerifierTest, AcceptsOnlyKeysOfTheDirectory) {
  auto dir = std::make_shared<DeviceDirectory>();
  auto c = make_device_certificate(seed_of(1));
  ASSERT_TRUE(c.ok());
  // The verifier is built while the directory is still empty, and it accepts nobody then. The
  // replace() below changes its answer without a new verifier, so it consults the shared directory
  // at each check and keeps no snapshot.
  DirectoryVerifier v{dir};
  EXPECT_FALSE(v.verify(c->certificate));
  dir->replace({{c->public_key, "dev-1"}});
  EXPECT_TRUE(v.verify(c->certificate));
  EXPECT_EQ(dir->lookup(c->public_key), std::optional<std::string>("dev-1"));
  // A certificate without an Ed25519 key is refused as a plain false, with no error to handle.
  EXPECT_FALSE(v.verify(quil::test::make_ecdsa_credentials().certificate));
}

// ---- handshakes ---------------------------------------------------------------------------

TEST_F(QuicTest, PinnedMutualHandshakeAndOneStream) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  // The name given here is what identify_peer must return on the listener's side, and it ends up
  // as the second half of the result.
  know(server, client, "device-client");
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this full expression, so it outlasts run(), which drives the coroutine.
  auto result = run([&]() -> asio::awaitable<std::string> {
    // Failures are returned as text because the ASSERT macros contain a plain return, which a
    // coroutine does not allow. The text then shows up in the final comparison.
    auto srv = [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          if (!inc) co_return "no incoming";
          auto conn = co_await inc->complete();
          if (!conn) co_return "server handshake: " + conn.error().display();
          auto id = identify_peer(*conn, *server.directory);
          if (!id) co_return id.error().display();
          auto bi = co_await conn->accept_bi();
          if (!bi) co_return bi.error().display();
          // Completes when the client finishes its sending side; 1024 is the most it will take.
          auto msg = co_await bi->recv.read_to_end(1024);
          if (!msg) co_return msg.error().display();
          auto w = co_await bi->send.write("pong:" + std::string(msg->begin(), msg->end()));
          if (!w) co_return w.error().display();
          auto f = co_await bi->send.finish();
          if (!f) co_return f.error().display();
          // The listener holds its connection until the client closes. The client closes only
          // after it has read the whole reply, so the pong is not cut short.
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
    // Opening a QUIC stream puts nothing on the wire by itself. The listener's accept_bi learns of
    // it from the ping written below.
    auto bi = co_await conn->open_bi();
    if (!bi) co_return bi.error().display();
    co_await bi->send.write("ping");
    // Without finish() the listener's read_to_end would keep waiting for more data and both sides
    // would stall.
    co_await bi->send.finish();
    auto reply = co_await bi->recv.read_to_end(1024);
    if (!reply) co_return reply.error().display();
    conn->close(0, "done");
    co_return std::string(reply->begin(), reply->end());
    };
    // Runs both sides concurrently and gives their results in operand order: index 0 is the
    // listener, index 1 the client.
    auto both = co_await (srv() && cli());
    std::string out = std::get<1>(both) + "|" + std::get<0>(both);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return out;
  }());
  EXPECT_EQ(result, "pong:ping|device-client");
}

// The listener presents the right key inside a certificate with a foreign DNS name and an expired
// validity period. The client pins only the key and must still connect.
TEST_F(QuicTest, OnlyTheKeyCountsNotTheNameOrTheDates) {
  Peer client = make_peer(2);
  // This peer is put together by hand so that its endpoint is bound with the odd credentials.
  // Seed, key and address have to be filled in too, since know() and connect() take them from the
  // peer.
  Peer server;
  server.seed = seed_of(1);
  server.key = key_of(server.seed);
  auto ep = Endpoint::bind(io.get_executor(), kLoopback0,
                           quil::test::odd_ed25519_credentials(server.seed), server.directory);
  ASSERT_TRUE(ep.ok()) << ep.error().display();
  server.ep.endpoint = *ep;
  // The address is read back from the bound endpoint, since the client needs the actual port to
  // dial.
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

// Checks that a cancelled dial leaves nothing behind that disturbs later ones: the same client
// endpoint must then complete three dials at once.
TEST_F(QuicTest, AnAbandonedAttemptLeavesTheEndpointUsable) {
  Peer server = make_peer(1);
  Peer client = make_peer(2);
  know(server, client, "c");
  // A bound socket that nobody reads swallows the packets. An unbound port could answer with an
  // ICMP error and end the dial early.
  udp::socket silent(io, kLoopback0);
  auto out = run([&]() -> asio::awaitable<std::string> {
    // Race a dial that nobody answers against a short timer; the timer wins and the dial is
    // cancelled where it waits.
    auto lost = co_await (client.ep.endpoint.connect(silent.local_endpoint(), server.key) ||
                          sleep_for(100ms));
    // The || operator cancels the loser and yields a variant whose index names the winner, so
    // index 1 means that the timer finished first.
    std::string first = lost.index() == 1 ? "abandoned" : "dial finished";
    // Several dials at once on the same endpoint; all reach the listener.
    std::vector<Connection> held, accepted;
    // Takes the connections one after another while the three dials run in parallel. A failed
    // handshake is skipped and not counted, so a lost dial shows up as a number below 3.
    auto srv = [&]() -> asio::awaitable<int> {
      int n = 0;
      for (int i = 0; i < 3; ++i) {
        auto inc = co_await server.ep.endpoint.accept();
        if (!inc) break;
        auto conn = co_await inc->complete();
        if (!conn) continue;
        ++n;
        // Both vectors keep connection handles alive until every dial has been counted, so no
        // connection ends because its last handle went away.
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
    // The tuple holds the listener's count at index 0 and 0 or 1 for each dial at 1 to 3, so a
    // full success gives 3 and 1 + 1 + 1 = 3.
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
// One refusal case. The variant number selects the branches in the test body and the name becomes
// the suffix of the test's name, so the two must be kept in step with the list of cases.
struct Refusal {
  const char* name;
  int variant;
};
}  // namespace

class QuicRefusal : public QuicTest, public ::testing::WithParamInterface<Refusal> {};

// Each variant spoils one condition of an otherwise good handshake, and both ends must then report
// a connection error.
TEST_P(QuicRefusal, HandshakeIsRefused) {
  const int variant = GetParam().variant;
  TransportOptions client_opts;
  // Only the client gets the other protocol name; the server keeps the default, so the two have
  // none in common.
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
    // The directory is filled with a key that neither peer uses, so the refusal does not come from
    // an empty directory.
    DeviceDirectory::Map m;
    m[key_of(seed_of(9))] = "someone";
    server.directory->replace(m);
  } else {
    client = make_peer(2, client_opts);
    if (variant != 1) know(server, client, "device-client");  // 1: key not in the directory
  }
  // The address dialled is right in every variant. In variant 0 the client expects the key of seed
  // 5 while the server presents that of seed 1.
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
          // Only the kind is passed on, not the message, so one expectation serves all the
          // variants.
          co_return std::string(quil::kind_name(conn.error().kind()));
        },
        asio::use_awaitable);
    auto conn = co_await client.ep.endpoint.connect(server.addr, expected, 5000ms);
    std::string c = conn ? "connected" : quil::kind_name(conn.error().kind());
    // An awaitable can be awaited only once and cannot be copied, hence the move.
    std::string s = co_await std::move(srv);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return std::make_pair(c, s);
  }());
  // "connected" or "accepted" in either string would mean that this side took the handshake as
  // good.
  EXPECT_EQ(client_err, "QuicConnection");
  EXPECT_EQ(server_err, "QuicConnection");
}

// The generator yields names such as WrongExpectedKey. GoogleTest wants them unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, QuicRefusal,
                         ::testing::Values(Refusal{"WrongExpectedKey", 0},
                                           Refusal{"KeyNotInDirectory", 1},
                                           Refusal{"EcdsaCertificate", 2},
                                           Refusal{"WrongAlpn", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory is consulted twice, during the handshake and again by identify_peer. This covers a
// change between the two.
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
          // The handshake has already passed with the old directory, so only the lookup in
          // identify_peer can notice the removal.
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

// After close(), accept must end with an empty result instead of waiting, and connect must fail
// with QuicConnect, not the QuicConnection kind of a failed handshake.
TEST_F(QuicTest, ClosedEndpointRefusesConnectAndEndsAccept) {
  Peer a = make_peer(1);
  Peer b = make_peer(2);
  auto out = run([&]() -> asio::awaitable<std::string> {
    a.ep.endpoint.close(0, "shutdown");
    auto inc = co_await a.ep.endpoint.accept();
    // The endpoint of b is still open here, so the failure comes from the closed state of a and
    // not from the target.
    auto conn = co_await a.ep.endpoint.connect(b.addr, b.key, 1000ms);
    b.ep.endpoint.close(0, "shutdown");
    co_return std::string(inc ? "incoming" : "none") + "|" +
        (conn ? "connected" : quil::kind_name(conn.error().kind()));
  }());
  EXPECT_EQ(out, "none|QuicConnect");
  EXPECT_TRUE(a.ep.endpoint.is_closed());
}

// The second endpoint has its own seed but asks for the address that a already holds, so the bind
// itself must fail.
TEST_F(QuicTest, BindingAnAddressInUseIsAnIoErrorOfThatKind) {
  Peer a = make_peer(1);
  auto again = build_device_endpoint(io.get_executor(), seed_of(2), a.addr, a.directory);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  // The comparison with std::errc goes through the portable error condition, so the platform's raw
  // error number does not matter.
  EXPECT_EQ(again.error().io_code(), std::errc::address_in_use);
  a.ep.endpoint.close(0, "shutdown");
}

TEST_F(QuicTest, SilentAddressTimesOutWithTheCallersLimit) {
  Peer a = make_peer(1);
  udp::socket silent(io, kLoopback0);  // receives, never answers
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto t0 = std::chrono::steady_clock::now();
    // The expected key plays no part, as no certificate ever arrives to compare it with.
    auto conn = co_await a.ep.endpoint.connect(silent.local_endpoint(), key_of(seed_of(4)), 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    a.ep.endpoint.close(0, "shutdown");
    if (conn) co_return "connected";
    // Ten times the limit of 300 ms leaves room for a slow machine and still catches a dial that
    // ignores the limit.
    if (took > 3s) co_return "too slow";
    co_return conn.error().display();
  }());
  EXPECT_EQ(out, "QUIC connection error: timed out");
}

// Here connect gets no limit, so the shortened idle timeout of the endpoint has to end the dial.
// The message is the same as with a caller's limit.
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
