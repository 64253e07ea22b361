// Two devices of one account on the test server, each with its real keys, API client and
// CoreClient on 127.0.0.1, for the send and receiver tests. The receiving device's reported
// LAN address points at a UDP port that never answers and every device has its own fake mDNS network, so
// the direct path finds nobody unless a test gives it a real address.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "discovery/fake_mdns.hpp"
#include "discovery/selection.hpp"
#include "harness.hpp"
#include "relay/receiver.hpp"

namespace quil::relay::test {

// A UDP port on 127.0.0.1 that is bound and never answers (no ICMP "port unreachable"
// either, which would end a dialling attempt at once): a device that stays silent.
class SilentUdpPort {
 public:
  SilentUdpPort() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// A running run_receiver.
class ReceiverRun : public CancellableRun {
 public:
  ReceiverRun(asio::io_context& io, std::shared_ptr<client::CoreClient> client, EventSink sink, ReceiverHooks hooks,
              LiveSessionOptions options)
      : CancellableRun(io, run_receiver(std::move(client), std::move(sink), std::move(hooks), std::move(options))) {}
};

// What the receiver's host hooks saw.
struct HookLog {
  std::atomic<int> cleared{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;

  ReceiverHooks hooks() {
    ReceiverHooks h;
    h.clear_session = [this] { ++cleared; };
    h.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard l(mu);
      notes.emplace_back(std::string(title), std::string(body));
    };
    return h;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard l(mu);
    return notes;
  }
};

struct Side {
  std::shared_ptr<crypto::DeviceIdentity> identity = make_identity();
  TestServer::Tokens tokens;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<client::CoreClient> client;
  std::shared_ptr<discovery::FakeMdnsNetwork> mdns_net = std::make_shared<discovery::FakeMdnsNetwork>();
  std::shared_ptr<discovery::FakeMdns> mdns;
  Events events;
  std::filesystem::path downloads;
};

class TwoDevices : public ::testing::Test {
 protected:
  TestServer server;
  quil::test::TempDir dir;
  Loop loop{4};
  std::string user_id;
  SilentUdpPort silent;
  std::uint16_t dead_port = silent.port();
  Side a;  // the sender
  Side b;  // the receiver
  // How often the devices' receivers sweep their partial files (set before SetUp).
  std::chrono::milliseconds partial_sweep_interval = client::EngineTuning{}.partial_sweep_interval;

  void SetUp() override {
    user_id = server.add_account("owner@example.com", "pw", "Owner");
    add(a, "Laptop", "a");
    add(b, "Desktop", "b");
    start(a);
    start(b);
    server.clear_requests();
  }

  void TearDown() override {
    receivers_.clear();
    loop.stop();
  }

  void add(Side& s, const std::string& name, const std::string& folder) {
    TestServer::DeviceSeed seed;
    seed.user_id = user_id;
    seed.name = name;
    seed.sign_public_key = s.identity->sign_public_key_text();
    seed.enc_public_key = s.identity->enc_public_key_text();
    seed.lan_addresses = {"127.0.0.1:" + std::to_string(dead_port)};
    s.tokens = server.add_device(seed);
    s.downloads = dir / folder / "downloads";
    s.api = make_api(server.url(), s.tokens);
  }

  client::ClientOptions options(const Side& s) const {
    client::ClientOptions o;
    o.download_dir = s.downloads;
    o.lan_timeout = 300ms;
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = true;
    return o;
  }

  client::EngineTuning tuning(Side& s) const {
    client::EngineTuning t;
    t.approval_timeout = 200ms;
    t.partial_sweep_interval = partial_sweep_interval;
    auto net = s.mdns_net;
    auto* slot = &s.mdns;
    t.start_mdns = [net, slot]() -> Result<std::shared_ptr<discovery::MdnsService>> {
      auto m = std::make_shared<discovery::FakeMdns>(net, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")});
      *slot = m;
      return std::shared_ptr<discovery::MdnsService>(m);
    };
    return t;
  }

  void start(Side& s) {
    auto c = loop.run(start_receiving_client(options(s), s.api, s.identity, tuning(s)));
    ASSERT_TRUE(c.ok()) << c.error();
    s.client = std::move(*c);
  }

  // The receiving device as the sender's list knows it, with its address pointing nowhere.
  Device target_b() {
    auto d = a.client->find_device(b.tokens.device_id);
    EXPECT_TRUE(d.ok());
    Device out = d.ok() ? *d : Device{};
    out.lan_addresses = {"127.0.0.1:" + std::to_string(dead_port)};
    return out;
  }

  // The receiving device with its real QUIC address, for the cases where the direct path works.
  Device reachable_b() {
    Device out = target_b();
    auto local = b.client->endpoint.endpoint.local_endpoint();
    EXPECT_TRUE(local.ok());
    out.lan_addresses = {"127.0.0.1:" + std::to_string(local->port())};
    return out;
  }

  static std::shared_ptr<api::ApiClient> make_api(const std::string& server_url, const TestServer::Tokens& t) {
    Session s;
    s.server_url = server_url;
    s.user_id = t.user_id;
    s.device_id = t.device_id;
    s.access_token = t.access_token;
    s.refresh_token = t.refresh_token;
    s.access_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(t.expires_in);
    return api::ApiClient::from_session(std::move(s), std::nullopt);
  }

  static LiveSessionOptions fast() {
    LiveSessionOptions o;
    o.ping_period = 10s;
    o.poll_period = 10s;
    o.first_backoff = 50ms;
    o.max_backoff = 400ms;
    o.handshake_timeout = 1s;
    o.transfers.download.first_retry_wait = 5ms;
    return o;
  }

  ReceiverRun& run_receiver_of(Side& s, HookLog& hooks, LiveSessionOptions o = fast()) {
    receivers_.push_back(std::make_unique<ReceiverRun>(loop.io(), s.client, s.events.sink(), hooks.hooks(), std::move(o)));
    return *receivers_.back();
  }

  discovery::FileEntry entry_for(const std::filesystem::path& p) {
    auto e = discovery::file_entry_from_path(p);
    EXPECT_TRUE(e.ok()) << e.error();
    return std::move(*e);
  }

  // The server's transfer record as JSON, and what the receiving device can open of it.
  struct Opened {
    FileMeta meta;
    std::string plain;
  };
  std::optional<Opened> open_on_b(const std::string& transfer_id) {
    auto t = server.transfer(transfer_id);
    auto blob = server.blob(transfer_id);
    if (!t || !blob) return std::nullopt;
    auto un = crypto::unwrap_metadata(b.identity->enc_secret(), (*t)["encryptedMeta"].get<std::string>());
    if (!un.ok()) return std::nullopt;
    crypto::RelayDecryptor dec(un->file_key);
    auto part = dec.push(std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
    if (!part.ok()) return std::nullopt;
    auto rest = dec.finish();
    if (!rest.ok()) return std::nullopt;
    Opened o{un->meta, std::string(part->begin(), part->end())};
    o.plain.append(rest->begin(), rest->end());
    return o;
  }

  std::vector<std::unique_ptr<ReceiverRun>> receivers_;
};

}  // namespace quil::relay::test
