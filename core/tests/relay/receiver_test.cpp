#include "relay/receiver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <string>

#include "client/direct.hpp"
#include "relay/send.hpp"
#include "relay/send_loops.hpp"
#include "relay/upload.hpp"
#include "two_devices.hpp"
#include "util/log.hpp"

namespace quil::relay::test {
namespace {

std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string revoked_message(const std::string& device_id) {
  return R"({"type":"device.revoked","deviceId":")" + device_id + R"("})";
}

class ReceiverTest : public TwoDevices {
 protected:
  bool connected(Side& s) {
    return s.events.wait_count<CoreEvent::Connected>(1) && server.wait_for_sockets(s.tokens.device_id, 1, 5s);
  }
};

TEST(DesktopClientOptions, AreTheDesktopValues) {
  auto o = desktop_client_options("/data/downloads");
  EXPECT_EQ(o.download_dir, std::filesystem::path("/data/downloads"));
  EXPECT_EQ(o.lan_timeout, std::chrono::seconds(2));
  EXPECT_TRUE(o.mdns_enabled);
  EXPECT_EQ(o.bind_address.address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_EQ(o.bind_address.port(), 47800);
}

// The road of one file when no direct address answers: fallback, encrypted upload, the
// receiver told on its live session, download, decryption, placing, completion on both sides.
TEST_F(ReceiverTest, RelayedFileGoesEndToEnd) {
  HookLog hooks_a, hooks_b;
  run_receiver_of(a, hooks_a);
  run_receiver_of(b, hooks_b);
  ASSERT_TRUE(connected(a));
  ASSERT_TRUE(connected(b));

  log::set_filter(*log::Filter::parse("warn,quil_core::client=info"));
  log::CaptureSink cap;
  const std::string content = random_content(300000, 11);
  const auto path = dir.write("report.pdf", content);
  auto item = entry_for(path);
  auto sent = loop.run(send_file(a.client, target_b(), item, std::nullopt, [](std::uint64_t, std::uint64_t) {},
                                 SendRoute::Auto));
  log::set_filter(log::Filter());
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->mode, TransferMode::Relay);
  EXPECT_TRUE(cap.contains(log::Level::Info, "quil_core::client", "direct transfer unavailable, using relay"));

  // What the server stores is the sealed payload, not the file.
  auto blob = server.blob(sent->transfer_id);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), relay_payload_length(content.size()));
  EXPECT_EQ(blob->size(), content.size() + 19 + 16 * 5);
  EXPECT_NE(*blob, content);
  EXPECT_EQ(blob->find(content.substr(1000, 64)), std::string::npos);

  // The receiver learns of it on its live session and places the file.
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingCompleted>(1, 10s));
  auto started = b.events.all<CoreEvent::IncomingStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].transfer_id, sent->transfer_id);
  EXPECT_EQ(started[0].from_device_id, a.tokens.device_id);
  EXPECT_EQ(started[0].name, "report.pdf");
  EXPECT_EQ(started[0].size, content.size());
  EXPECT_EQ(started[0].mode, TransferMode::Relay);
  auto done = b.events.all<CoreEvent::IncomingCompleted>();
  EXPECT_EQ(done[0].transfer_id, sent->transfer_id);
  EXPECT_EQ(done[0].path.parent_path(), b.downloads);
  EXPECT_EQ(quil::test::read_file(done[0].path), content);

  // The sender's live session reports the completion.
  ASSERT_TRUE(a.events.wait_count<CoreEvent::OutgoingCompleted>(1, 10s));
  EXPECT_EQ(a.events.all<CoreEvent::OutgoingCompleted>()[0].transfer_id, sent->transfer_id);
  auto t = server.transfer(sent->transfer_id);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["state"], "completed");
  EXPECT_EQ(hooks_a.cleared, 0);
  EXPECT_EQ(hooks_b.cleared, 0);
}

// A relay transfer still waiting for the user's answer when the receiver stops ends declined
// (the server is not told), and then nothing holds the client: once its owner lets go it is
// freed, with its endpoint and the device's secrets.
TEST_F(ReceiverTest, StoppingTheReceiverDeclinesWaitingTransfersAndFreesTheClient) {
  HookLog hooks_b;
  b.client->set_policy(client::AcceptPolicy::Ask);
  auto& receiver = run_receiver_of(b, hooks_b);
  ASSERT_TRUE(connected(b));
  const auto path = dir.write("wait.txt", "waiting for an answer");
  auto sent = loop.run(send_file(a.client, target_b(), entry_for(path), std::nullopt,
                                 [](std::uint64_t, std::uint64_t) {}, SendRoute::RelayOnly));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingRequest>(1, 10s));
  EXPECT_EQ(b.events.all<CoreEvent::IncomingRequest>()[0].transfer_id, sent->transfer_id);

  std::weak_ptr<client::CoreClient> weak = b.client;
  receiver.cancel();
  ASSERT_TRUE(receiver.finished());
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingDeclined>(1));
  EXPECT_EQ(b.events.all<CoreEvent::IncomingDeclined>()[0].transfer_id, sent->transfer_id);
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + sent->transfer_id + "/cancel"), 0u);
  EXPECT_TRUE(b.client->stopped());
  // A transfer that asks once the client is stopped is declined at once.
  auto late = loop.run(client::wait_for_approval(b.client, {}, "0f7e1d2c-3b4a-4c5d-8e9f-a0b1c2d3e4f5",
                                                 CoreEvent::Listening{}, std::nullopt));
  EXPECT_EQ(late, client::ApprovalOutcome::Dropped);

  b.client.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "something still holds the stopped client";
}

// ---- Partial files of direct transfers that will never resume ----------------------------

// A direct transfer cut short leaves its partial file; the sender never tries that transfer
// id again: it cancels it on the server and sends the file by relay. Once that copy has
// arrived the partial goes at once, without waiting for the receiver's next periodic sweep
// (an hour away here).
TEST_F(ReceiverTest, APartialOfADirectTransferCutShortGoesOnceTheFileArrivesByRelay) {
  HookLog hooks_b;
  run_receiver_of(b, hooks_b);
  ASSERT_TRUE(connected(b));
  const std::string content = random_content(48 * 1024 * 1024, 21);
  const auto path = dir.write("film.mkv", content);
  // The sender's side of the direct path goes down once content flows.
  std::atomic<bool> cut{false};
  auto sender = a.client;
  auto progress = [&cut, sender, &io = loop.io()](std::uint64_t, std::uint64_t) {
    if (!cut.exchange(true)) asio::post(io, [sender] { sender->endpoint.endpoint.close(0, "cut"); });
  };
  auto sent = loop.run(send_file(a.client, reachable_b(), entry_for(path), std::nullopt, progress, SendRoute::Auto));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(sent->mode, TransferMode::Relay);

  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingFailed>(1, 10s));
  const std::string direct_id = b.events.all<CoreEvent::IncomingFailed>()[0].transfer_id;
  ASSERT_FALSE(direct_id.empty());
  EXPECT_EQ((*server.transfer(direct_id))["state"], "cancelled");
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingCompleted>(1, 20s));
  EXPECT_EQ(quil::test::read_file(b.events.all<CoreEvent::IncomingCompleted>()[0].path), content);
  const auto partial = client::direct_partial_path(b.downloads, direct_id);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(partial); }, 5s)) << partial;
}

// While the receiver runs, its partial folder is swept at each interval: partials of
// transfers that the server knows to be over (cancelled, or completed by another path) and
// partials not written for a day go; those of transfers still under way, or being received
// right now, and anything that is no partial file stay.
class PartialSweep : public ReceiverTest {
 protected:
  void SetUp() override {
    partial_sweep_interval = 100ms;
    ReceiverTest::SetUp();
  }
  // A direct transfer from a to b, registered on the server as the sender registers one.
  std::string direct_transfer() {
    CreateTransfer request{b.tokens.device_id, TransferMode::Direct, 1000, "sealed metadata", std::nullopt};
    auto created = loop.run(a.api->create_transfer(request));
    EXPECT_TRUE(created.ok()) << created.error();
    return created.ok() ? created->id : std::string();
  }
  std::filesystem::path seed(const std::string& name) {
    return dir.write(std::filesystem::relative(b.downloads / ".quil-partial" / name, dir.path()).string(),
                     "part of a file");
  }
};

TEST_F(PartialSweep, PartialsOfFinishedTransfersGoWhileTheReceiverRuns) {
  namespace fs = std::filesystem;
  HookLog hooks_b;
  run_receiver_of(b, hooks_b);
  ASSERT_TRUE(connected(b));

  const std::string cancelled = direct_transfer(), completed = direct_transfer(), held = direct_transfer(),
                    offered = direct_transfer();
  ASSERT_TRUE(loop.run(a.api->cancel_transfer(cancelled)).ok());
  ASSERT_TRUE(loop.run(b.api->complete_transfer(completed)).ok());
  ASSERT_TRUE(loop.run(a.api->cancel_transfer(held)).ok());
  // `held` is over for the server but is being received right now: its partial is in use.
  client::Claim receiving = b.client->claim_transfer(held);
  ASSERT_TRUE(receiving);
  const auto p_cancelled = seed(cancelled + ".direct");
  const auto p_completed = seed(completed + ".direct");
  const auto p_held = seed(held + ".direct");
  const auto p_offered = seed(offered + ".direct");
  const auto p_old = seed("0f7e1d2c-3b4a-4c5d-8e9f-a0b1c2d3e4f5.direct");
  fs::last_write_time(p_old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  const auto p_other = seed("note.txt");

  EXPECT_TRUE(eventually([&] { return !fs::exists(p_cancelled) && !fs::exists(p_completed) && !fs::exists(p_old); },
                         5s));
  std::this_thread::sleep_for(500ms);  // several more sweeps
  EXPECT_TRUE(fs::exists(p_held));
  EXPECT_TRUE(fs::exists(p_offered));
  EXPECT_TRUE(fs::exists(p_other));

  receiving.reset();
  EXPECT_TRUE(eventually([&] { return !fs::exists(p_held); }, 5s));
  EXPECT_TRUE(fs::exists(p_offered));
  EXPECT_TRUE(fs::exists(p_other));
}

TEST_F(ReceiverTest, RelayedTextBecomesIncomingText) {
  HookLog hooks;
  run_receiver_of(b, hooks);
  ASSERT_TRUE(connected(b));
  auto sent = loop.run(send_text_work(a.client, target_b(), "  see you at 8\n"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->mode, TransferMode::Relay);
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingText>(1, 10s));
  auto text = b.events.all<CoreEvent::IncomingText>()[0];
  EXPECT_EQ(text.transfer_id, sent->transfer_id);
  EXPECT_EQ(text.from_device_id, a.tokens.device_id);
  EXPECT_EQ(text.text, "see you at 8");
}

TEST_F(ReceiverTest, ListensAdvertisesAndAnnouncesItsAddress) {
  HookLog hooks;
  auto& run = run_receiver_of(b, hooks);
  ASSERT_TRUE(connected(b));
  const auto port = b.client->endpoint.endpoint.local_endpoint()->port();
  auto listening = b.events.all<CoreEvent::Listening>();
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].lan_addresses, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(b.events.types().front(), "listening");

  bool advertised = false;
  for (const auto& s : b.mdns_net->services())
    if (s.instance == b.tokens.device_id && s.port == port) advertised = true;
  EXPECT_TRUE(advertised);

  // The host stopping the receiver (cancelling it) closes the endpoint and the responder, and
  // touches nothing of the session.
  run.cancel();
  EXPECT_FALSE(run.result(1s).has_value());
  EXPECT_TRUE(b.client->endpoint.endpoint.is_closed());
  ASSERT_NE(b.mdns, nullptr);
  EXPECT_TRUE(b.mdns->stopped());
  EXPECT_EQ(hooks.cleared, 0);
  EXPECT_TRUE(hooks.notifications().empty());
}

TEST_F(ReceiverTest, FailedAdvertisementIsLoggedAndTheReceiverGoesOn) {
  ASSERT_NE(b.mdns, nullptr);
  b.mdns->fail_advertise("name refused");
  log::CaptureSink cap;
  HookLog hooks;
  run_receiver_of(b, hooks);
  ASSERT_TRUE(connected(b));
  bool logged = false;
  for (const auto& r : cap.records()) {
    if (r.message != "mDNS advertisement failed") continue;
    logged = true;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_NE(r.field("error").value_or("").find("mDNS error"), std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(b.events.count<CoreEvent::Listening>(), 1u);
}

TEST_F(ReceiverTest, RevocationPushedByTheServerEndsTheReceiverAndClearsTheSession) {
  log::CaptureSink cap;
  HookLog hooks;
  auto& run = run_receiver_of(b, hooks);
  ASSERT_TRUE(connected(b));
  const Device reachable = reachable_b();
  ASSERT_TRUE(server.push(b.tokens.device_id, revoked_message(b.tokens.device_id)));

  auto ended = run.result(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), ErrorKind::DeviceRevoked);
  EXPECT_EQ(hooks.cleared, 1);
  EXPECT_EQ(hooks.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Quillbarrow", "Cet appareil a été déconnecté de votre compte."}}));
  EXPECT_TRUE(b.client->endpoint.endpoint.is_closed());
  EXPECT_TRUE(b.mdns->stopped());
  bool logged = false;
  for (const auto& r : cap.records())
    if (r.message == "receiver stopped") {
      logged = true;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.field("error").value_or(""), "this device has been revoked");
    }
  EXPECT_TRUE(logged);

  // Nothing accepts direct transfers any more.
  const auto path = dir.write("late.bin", "late");
  auto direct = loop.run(send_file(a.client, reachable, entry_for(path), std::nullopt,
                                   [](std::uint64_t, std::uint64_t) {}, SendRoute::DirectOnly));
  EXPECT_FALSE(direct.ok());
}

TEST_F(ReceiverTest, RevocationOfAnotherDeviceKeepsTheReceiverRunning) {
  HookLog hooks;
  auto& run = run_receiver_of(b, hooks);
  ASSERT_TRUE(connected(b));
  ASSERT_TRUE(server.push(b.tokens.device_id, revoked_message(a.tokens.device_id)));
  EXPECT_FALSE(run.result(300ms).has_value());
  EXPECT_FALSE(b.client->endpoint.endpoint.is_closed());
  EXPECT_EQ(hooks.cleared, 0);
}

TEST_F(ReceiverTest, RefusedSessionAtTheServerEndsTheReceiverAsRevoked) {
  HookLog hooks;
  // The next upgrade is refused and the probe that follows says the device is revoked.
  server.refuse_upgrades(401, R"({"error":"unauthorized","message":"bad token"})", 1);
  quil::test::Fault f = quil::test::Fault::answer(401, R"({"error":"device_revoked","message":"revoked"})");
  f.method = "GET";
  f.path = "/v1/devices";
  f.times = 5;
  server.add_fault(f);
  auto& run = run_receiver_of(b, hooks);
  auto ended = run.result(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), ErrorKind::DeviceRevoked);
  EXPECT_EQ(hooks.cleared, 1);
  EXPECT_EQ(hooks.notifications().size(), 1u);
  EXPECT_TRUE(b.client->endpoint.endpoint.is_closed());
}

// ---- the start with its port fallback ----

class StartTest : public TwoDevices {
 protected:
  Result<std::shared_ptr<client::CoreClient>> start_with(client::ClientOptions o) {
    return loop.run(start_receiving_client(std::move(o), b.api, b.identity, tuning(b)));
  }
};

TEST_F(StartTest, PortInUseListensOnASystemAssignedPort) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy = taken.local_endpoint().port();
  auto o = options(b);
  o.bind_address.port(busy);
  auto c = start_with(o);
  ASSERT_TRUE(c.ok()) << c.error();
  auto local = (*c)->endpoint.endpoint.local_endpoint();
  ASSERT_TRUE(local.ok());
  EXPECT_NE(local->port(), busy);
  EXPECT_NE(local->port(), 0);
  EXPECT_EQ(local->address(), asio::ip::make_address("127.0.0.1"));

  // Its receiver announces the port it really has.
  b.client = *c;
  HookLog hooks;
  run_receiver_of(b, hooks);
  ASSERT_TRUE(b.events.wait_count<CoreEvent::Listening>(1));
  EXPECT_EQ(b.events.all<CoreEvent::Listening>()[0].lan_addresses,
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(local->port())}));
}

TEST_F(StartTest, DesktopPortTakenListensElsewhere) {
  asio::io_context io;
  asio::ip::udp::socket taken(io);
  taken.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  taken.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kDesktopPort), ec);
  // Taken by us, or already by someone else: either way the port is in use.
  auto o = desktop_client_options(b.downloads);
  auto c = start_with(o);
  ASSERT_TRUE(c.ok()) << c.error();
  auto local = (*c)->endpoint.endpoint.local_endpoint();
  ASSERT_TRUE(local.ok());
  EXPECT_NE(local->port(), kDesktopPort);
  EXPECT_TRUE(local->address().is_unspecified());
  (*c)->endpoint.endpoint.close(0, "shutdown");
}

TEST_F(StartTest, SecondFailureIsTheResult) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = options(b);
  o.bind_address.port(taken.local_endpoint().port());
  server.add_fault(quil::test::Fault::answer(503, R"({"error":"unavailable","message":"later"})").on("GET", "/v1/devices"));
  auto c = start_with(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(), "server returned 503 unavailable: later");
  // The first try failed at the bind, before any request; the second asked once.
  EXPECT_EQ(server.count("GET", "/v1/devices"), 1u);
}

TEST_F(StartTest, OtherFailuresAreNotRetried) {
  auto o = options(b);
  // An address that is not this machine's cannot be bound (not "in use").
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 0);
  auto c = start_with(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::Io);
  EXPECT_NE(c.error().io_code(), std::errc::address_in_use);
  EXPECT_EQ(server.count("GET", "/v1/devices"), 0u);
}

TEST_F(StartTest, DownloadDirectoryIsMadeFirst) {
  auto o = options(b);
  o.download_dir = dir / "new" / "nested" / "downloads";
  auto c = start_with(o);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(std::filesystem::is_directory(o.download_dir));
  (*c)->endpoint.endpoint.close(0, "shutdown");

  dir.write("plain-file", "x");
  o.download_dir = dir / "plain-file" / "downloads";
  server.clear_requests();
  auto bad = start_with(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quil::relay::test
