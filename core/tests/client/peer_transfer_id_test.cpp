// A peer in the directory sends its transfer id in each accepted UUID form to a running
// CoreClient: the events, the approval, the partial file and the completion URL all use the
// canonical lower-case hyphenated form, so the server marks the right transfer completed.
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "client/client_test_support.hpp"
#include "client/direct.hpp"
#include "client/quic_stream.hpp"
#include "crypto/identity.hpp"
#include "discovery/selection.hpp"
#include "server/test_server.hpp"
#include "support/temp_dir.hpp"

namespace quil::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// The fixture sets a real CoreClient, logged in to a test server, against a bare QUIC endpoint
// that plays the sending device. SetUp registers both as devices of one account, then ties the
// endpoint's key to the second device's id in the client's directory. send() dials the client and
// runs one transfer, while the accept loop reports to `events`, which the test reads to approve
// the transfer and check its ids.
class PeerTransferId : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so the client, the future and the peer
  // endpoint are gone before the runtime that runs their work.
  test::Runtime rt;  // destroyed last
  test::TestServer server;
  test::TempDir dir;
  fs::path downloads = dir / "downloads";
  std::shared_ptr<const crypto::DeviceIdentity> identity =
      std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
  test::TestServer::Tokens me, peer_device;
  std::shared_ptr<CoreClient> client;
  test::EventLog events;
  std::future<void> accepting;
  quic::Seed peer_seed{};
  quic::DeviceEndpoint peer;

  void SetUp() override {
    const std::string user = server.add_account("ana@example.com", "secret", "Ana");
    test::TestServer::DeviceSeed seed;
    seed.user_id = user;
    seed.name = "Bureau";
    seed.sign_public_key = identity->sign_public_key_text();
    seed.enc_public_key = identity->enc_public_key_text();
    me = server.add_device(seed);
    // Only the public key texts of this identity are used, to register the device. The peer's
    // connections use the key made from peer_seed instead.
    const crypto::DeviceIdentity other(crypto::Secret32::random(), crypto::Secret32::random());
    seed.name = "Portable";
    seed.sign_public_key = other.sign_public_key_text();
    seed.enc_public_key = other.enc_public_key_text();
    peer_device = server.add_device(seed);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // expires_in is a duration, so it is added to the current epoch seconds to give a point in
    // time.
    Session session{server.url(), me.user_id, me.device_id, me.access_token, me.refresh_token, now + me.expires_in};
    ClientOptions o;
    o.download_dir = downloads;
    // Port 0 lets the system choose a free port; send() reads the chosen one back through
    // local_endpoint().
    o.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = false;
    EngineTuning t;
    t.approval_timeout = 5s;
    auto started = rt.run(start_client(o, api::ApiClient::from_session(session, std::nullopt), identity, t));
    ASSERT_TRUE(started) << started.error().display();
    client = *started;
    // Set before the accept loop starts, so that even the first stream has to ask and raises an
    // IncomingRequest.
    client->set_policy(AcceptPolicy::Ask);

    peer_seed.fill(0x3c);
    auto built = quic::build_device_endpoint(rt.executor(), peer_seed,
                                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                             std::make_shared<quic::DeviceDirectory>());
    ASSERT_TRUE(built);
    peer = std::move(*built);
    // Links the key the peer connects with to the device id the server issued, the same id the
    // test's transfers carry as their sender.
    client->directory->replace({{quic::make_device_certificate(peer_seed)->public_key, peer_device.device_id}});
    accepting = rt.spawn(accept_loop(client, events.sink()));
  }

  void TearDown() override {
    peer.endpoint.close(0, "shutdown");
    // TearDown also runs when an assertion stopped SetUp early: the client may then be null, or
    // the accept loop never spawned and its future not valid.
    if (client) {
      // Closing the endpoint is what ends the accept loop, so it comes before the wait, and the
      // client is released last.
      client->endpoint.endpoint.close(0, "shutdown");
      if (accepting.valid()) {
        EXPECT_EQ(accepting.wait_for(5s), std::future_status::ready);
      }
      client.reset();
    }
  }

  // The parameters are taken by value because the coroutine is spawned and outlives the caller's
  // temporaries. The connection, stream and file stay in its frame until send_on_stream is done.
  asio::awaitable<Status> send(std::string id, fs::path src) {
    auto conn = co_await peer.endpoint.connect(*client->endpoint.endpoint.local_endpoint(),
                                               identity->sign_public_key(), 2000ms);
    if (!conn) co_return std::move(conn).error();
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::move(bi).error();
    QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
    auto file = discovery::FileSource(src).open();
    if (!file) co_return std::move(file).error();
    const DirectHeader header{std::move(id), src.filename().string(), fs::file_size(src), std::nullopt, std::nullopt};
    const Progress none;
    co_return co_await send_on_stream(stream, header, *file, none);
  }
};

TEST_F(PeerTransferId, EveryAcceptedFormIsUsedCanonicallyUpToTheServer) {
  struct Case {
    const char* sent;
    const char* canonical;
  };
  // The forms are canonical, upper case, without hyphens, in braces and with a URN prefix. The
  // last digits differ so that each round is a transfer of its own.
  const Case cases[] = {
      {"5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a01", "5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a01"},
      {"5B0E8C2A-7D41-4F3E-9A1B-2C3D4E5F6A02", "5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a02"},
      {"5B0E8C2A7D414F3E9A1B2C3D4E5F6A03", "5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a03"},
      {"{5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a04}", "5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a04"},
      {"URN:UUID:5B0E8C2A-7D41-4F3E-9A1B-2C3D4E5F6A05", "5b0e8c2a-7d41-4f3e-9a1b-2c3d4e5f6a05"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string id = c.canonical;
    test::TestServer::TransferSeed t;
    t.id = id;
    t.from_device_id = peer_device.device_id;
    t.to_device_id = me.device_id;
    t.mode = "direct";
    // n goes up here and names the file below: the first round sends "contenu 1", 9 bytes, as
    // f1.txt.
    const std::string content = "contenu " + std::to_string(++n);
    t.size = content.size();
    ASSERT_EQ(server.add_transfer(t), id);
    const std::string name = "f" + std::to_string(n) + ".txt";
    const auto src = dir.write("src/" + name, content);

    // The approval is asked under the canonical id and answered under it.
    auto sending = rt.spawn(send(c.sent, src));
    // Matched by name, not id, so a wrong id shows up in the comparison below and not as a
    // timeout. Requests of earlier rounds are still in the log.
    ASSERT_TRUE(events.wait_for([&](const CoreEvent& e) {
      auto r = e.get<CoreEvent::IncomingRequest>();
      return r && r->name == name;
    }));
    std::string asked;
    for (const auto& r : events.of<CoreEvent::IncomingRequest>())
      if (r.name == name) asked = r.transfer_id;
    EXPECT_EQ(asked, id);
    EXPECT_TRUE(client->answer_request(id, true));
    // Blocks until the send ends, which needs the approval, so the answer has to come first.
    auto sent = sending.get();
    ASSERT_TRUE(sent) << sent.error().display();

    // The sender's result and the receiver's event come from different sides, so the event may
    // still be on its way here.
    ASSERT_TRUE(events.wait_for([&](const CoreEvent& e) {
      auto k = e.get<CoreEvent::IncomingCompleted>();
      return k && k->transfer_id == id;
    }));
    EXPECT_EQ(test::read_file(downloads / name), content);
    EXPECT_FALSE(fs::exists(direct_partial_path(downloads, id)));
    for (const auto& e : events.events()) {
      if (auto s = e.get<CoreEvent::IncomingStarted>(); s && s->name == name) {
        EXPECT_EQ(s->transfer_id, id);
      }
    }
    // The id is part of the path, so a completion posted under another form would leave this count
    // at 0.
    EXPECT_EQ(server.count("POST", "/v1/transfers/" + id + "/complete"), 1u);
    EXPECT_EQ((*server.transfer(id))["state"], "completed");
  }
  // No event ever carried an id in the form the peer sent.
  for (const auto& e : events.events()) {
    for (const auto& c : cases) {
      // The first case is sent in canonical form already, so its id rightly appears in events. The
      // std::string makes this compare text; two char pointers would compare addresses.
      if (std::string(c.sent) == c.canonical) continue;
      if (auto r = e.get<CoreEvent::IncomingRequest>()) {
        EXPECT_NE(r->transfer_id, c.sent);
      }
      if (auto p = e.get<CoreEvent::IncomingProgress>()) {
        EXPECT_NE(p->transfer_id, c.sent);
      }
      if (auto k = e.get<CoreEvent::IncomingCompleted>()) {
        EXPECT_NE(k->transfer_id, c.sent);
      }
    }
  }
}

}  // namespace
}  // namespace quil::client
