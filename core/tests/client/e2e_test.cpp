// Two CoreClients logged in to the test server exchange files directly over QUIC on 127.0.0.1,
// finding each other through the in-process mDNS stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "api/api_client.hpp"
#include "client/client_test_support.hpp"
#include "client/chunk_ring.hpp"
#include "client/direct.hpp"
#include "client/quic_stream.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "discovery/fake_mdns.hpp"
#include "discovery/selection.hpp"
#include "records/frame.hpp"
#include "server/test_server.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Gives the same bytes for the same seed on a given machine, so a failing case can be repeated.
// The generator fills whole 8-byte words only and the last n % 8 bytes stay zero: for 3 * 262144 +
// 5 bytes the final 5 are zeros.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    // memcpy because the string's buffer carries no alignment promise for a 64-bit write.
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

crypto::Blake3Digest digest_of_file(const fs::path& p) { return crypto::blake3(test::read_file(p)); }

// One device of the pair: its keys, server session, API client, folders and running engine. client
// stays null until the fixture's start(), and accepting holds no task until listen(), so code that
// walks over both sides has to test for each.
struct Side {
  std::shared_ptr<const crypto::DeviceIdentity> identity =
      std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
  test::TestServer::Tokens tokens;
  std::shared_ptr<api::ApiClient> api;
  test::TempDir dir;
  // Built from dir, so it must stay declared after it. The folder itself is not created here; one
  // test relies on its absence to show that nothing was received.
  fs::path downloads = dir / "downloads";
  std::shared_ptr<CoreClient> client;
  test::EventLog events;
  // Completes when the accept loop of this side ends, which closing the endpoint brings about.
  std::future<void> accepting;

  const std::string& id() const { return tokens.device_id; }
  // The real bound address, needed because the options ask for port 0 and the system picks the
  // port. Call it only while client is set and its endpoint is open; a restarted client gets a new
  // port.
  udp::endpoint address() const { return *client->endpoint.endpoint.local_endpoint(); }
};

// Brings up two devices of one account on one server and one simulated LAN. Side a sends; side b
// is the only one that runs an accept loop. Tests that need other settings stop a client and start
// it again on the same identity and session.
class DirectEndToEnd : public ::testing::Test {
 protected:
  test::Runtime rt;  // destroyed last: every I/O object goes before it
  test::TestServer server;
  // Shared by the clients that start with the fixture's tuning, which is how a finds the port b
  // advertised. A client given another network cannot see these devices.
  std::shared_ptr<discovery::FakeMdnsNetwork> lan = std::make_shared<discovery::FakeMdnsNetwork>();
  std::string user;
  Side a, b;

  // Both devices are registered before either client starts, because starting loads the device
  // list: if b were registered after start(a), a would not know it until a refresh.
  void SetUp() override {
    user = server.add_account("ana@example.com", "secret", "Ana");
    register_device(a, "Portable");
    register_device(b, "Bureau");
    start(a);
    start(b);
    listen(b);
  }

  // The order matters: closing the endpoint ends the accept loop, the wait confirms that the loop
  // has gone, and only then is the client dropped. A loop that hangs shows up as a failed
  // expectation after 5 s.
  void TearDown() override {
    for (Side* s : {&a, &b}) {
      // A side is without a client when a test stopped it and a later step of that test failed
      // before the restart.
      if (!s->client) continue;
      s->client->endpoint.endpoint.close(0, "shutdown");
      // Waiting on a future without a shared state is undefined behaviour, and a never gets an
      // accept loop.
      if (s->accepting.valid()) {
        EXPECT_EQ(s->accepting.wait_for(5s), std::future_status::ready);
      }
      s->client.reset();
    }
  }

  // Puts the public halves of the side's keys on the server and builds an API client from the
  // tokens that come back. The peer later checks the QUIC connection against the signing key
  // published here, so it must come from the same identity that start() hands to the engine.
  void register_device(Side& s, std::string name) {
    test::TestServer::DeviceSeed seed;
    seed.user_id = user;
    seed.name = std::move(name);
    seed.sign_public_key = s.identity->sign_public_key_text();
    seed.enc_public_key = s.identity->enc_public_key_text();
    s.tokens = server.add_device(seed);
    // The session wants an absolute expiry in Unix seconds while the server gives a lifetime,
    // hence the current time plus expires_in.
    Session session{server.url(), s.tokens.user_id, s.tokens.device_id, s.tokens.access_token,
                    s.tokens.refresh_token,
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()) +
                        s.tokens.expires_in};
    s.api = api::ApiClient::from_session(session, std::nullopt);
  }

  // Engine settings with the in-process mDNS in place of a real responder. A test that changes any
  // field besides approval_timeout should begin from this value; start() explains why.
  EngineTuning tuning() {
    EngineTuning t;
    t.approval_timeout = 5s;
    // A copy of the shared pointer is captured rather than this, so the factory keeps the network
    // alive by itself and does not depend on the fixture.
    auto net = lan;
    t.start_mdns = [net]() -> Result<std::shared_ptr<discovery::MdnsService>> {
      return std::shared_ptr<discovery::MdnsService>(std::make_shared<discovery::FakeMdns>(
          net, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));
    };
    return t;
  }

  // Loopback with a system-chosen port lets several clients run side by side without clashing. The
  // 2 s LAN limit suits ordinary sends; the timing tests set their own.
  ClientOptions options(const Side& s, bool mdns = true) {
    ClientOptions o;
    o.download_dir = s.downloads;
    o.lan_timeout = 2s;
    o.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = mdns;
    return o;
  }

  // Runs start_client to its end on the calling thread and stores the client in the side. An
  // earlier client of that side has to be closed and reset first.
  void start(Side& s, EngineTuning t = {}, bool mdns = true) {
    // A tuning without an mDNS factory is replaced as a whole by the fixture's, and only
    // approval_timeout is carried over from the caller. A stall limit or buffer size set on a
    // plain EngineTuning would be lost here; one set on the result of tuning() passes through
    // untouched.
    if (!t.start_mdns) {
      auto base = tuning();
      base.approval_timeout = t.approval_timeout;
      t = base;
    }
    auto started = rt.run(start_client(options(s, mdns), s.api, s.identity, t));
    ASSERT_TRUE(started) << started.error().display();
    s.client = *started;
  }

  // Makes the side reachable: advertises its id and port, then starts accepting. It has to follow
  // start(), which decides the port, and be repeated after each restart, since the old
  // advertisement names the old port.
  void listen(Side& s) {
    if (s.client->mdns) {
      ASSERT_TRUE(s.client->mdns->advertise_device(s.id(), s.address().port()));
    }
    s.accepting = rt.spawn(accept_loop(s.client, s.events.sink()));
  }

  // The target as the sender's device list has it.
  Device target_of(Side& from, Side& to) {
    auto d = from.client->find_device(to.id());
    EXPECT_TRUE(d);
    return *d;
  }

  // Does what the host program would do for one file: reads the entry from disk, builds the
  // metadata and the server request from it, and runs send_direct. It blocks the calling thread
  // until the transfer has ended, so a receiver that asks for approval must be answered from
  // another thread. The result is the transfer id or the error.
  Result<std::string> send(Side& from, Device target, const fs::path& src, std::optional<std::string> kind = {},
                           Progress progress = nullptr) {
    auto entry = discovery::file_entry_from_path(src);
    EXPECT_TRUE(entry);
    // Overwrites the entry's kind even when the argument is empty, so the transfer is a plain file
    // unless the test names a kind.
    entry->kind = kind;
    FileMeta meta{entry->name, entry->size, std::nullopt, entry->modified_at, entry->kind};
    CreateTransfer request{target.id, TransferMode::Direct, entry->size, "sealed metadata", std::nullopt};
    return rt.run(send_direct(from.client, std::move(target), *entry, meta, request, std::move(progress)));
  }

  // Gives an empty string for an id the server does not know, so a comparison with a state name
  // fails cleanly instead of reading an empty optional.
  std::string server_state(const std::string& transfer_id) {
    auto t = server.transfer(transfer_id);
    return t ? (*t)["state"].get<std::string>() : "";
  }
};

// Records the progress callbacks of a send as pairs of bytes done and total bytes. The mutex
// covers calls made from the runtime; the tests read list without it, and only after the send has
// returned.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  // The callback keeps a pointer to this object, so the object must outlive the send it is given
  // to.
  Progress fn() {
    return [this](std::uint64_t x, std::uint64_t y) {
      std::lock_guard l(mu);
      list.emplace_back(x, y);
    };
  }
};

TEST_F(DirectEndToEnd, StartLoadsTheDeviceListAndTheDirectory) {
  EXPECT_EQ(a.client->device_list().size(), 2u);
  EXPECT_EQ(a.client->directory->size(), 1u);  // this device is never its own peer
  // The directory maps a signing key to a device id, which is how an incoming connection is tied
  // to a known device.
  EXPECT_EQ(a.client->directory->lookup(b.identity->sign_public_key()), b.id());
  EXPECT_EQ(a.client->client_policy(), AcceptPolicy::Always);
  EXPECT_TRUE(a.client->mdns);
  // Bound to one address: that address is where peers reach it.
  EXPECT_EQ(a.client->lan_addresses(), (std::vector<udp::endpoint>{a.address()}));
}

TEST_F(DirectEndToEnd, AFileOfSeveralMiBCrossesWithItsEventsAndIsCompletedOnTheServer) {
  b.client->set_policy(AcceptPolicy::Ask);
  // 6 MiB + 12345 is 6303801 bytes: 24 chunks of 262144 and a short last one of 12345, so both
  // full and partial chunks cross. The file name carries a space and accents to check that it
  // survives the header and the disk.
  const std::string content = random_bytes(6 * 1024 * 1024 + 12345, 1);
  auto src = a.dir.write("Vacances été.bin", content);
  // The answer needs its own thread because send() blocks this one until the receiver has decided.
  // An ASSERT in the lambda only leaves the lambda; the test goes on.
  std::thread answer([&] {
    ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingRequest>());
    auto req = b.events.of<CoreEvent::IncomingRequest>().front();
    EXPECT_TRUE(b.client->answer_request(req.transfer_id, true));
  });
  Calls sent;
  auto id = send(a, target_of(a, b), src, std::nullopt, sent.fn());
  // Joined before any ASSERT can leave the test: destroying a std::thread that is still joinable
  // ends the whole process.
  answer.join();
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());

  auto completed = b.events.of<CoreEvent::IncomingCompleted>().front();
  EXPECT_EQ(completed.transfer_id, *id);
  EXPECT_EQ(completed.path, b.downloads / "Vacances été.bin");
  EXPECT_EQ(test::read_file(completed.path), content);
  // The number of progress events depends on timing, so only the order of the others is compared.
  EXPECT_EQ(b.events.types_without_progress(),
            (std::vector<std::string>{"incomingRequest", "incomingStarted", "incomingCompleted"}));
  auto req = b.events.of<CoreEvent::IncomingRequest>().front();
  EXPECT_EQ(req, (CoreEvent::IncomingRequest{*id, a.id(), "Vacances été.bin", content.size(), TransferMode::Direct}));
  auto progress = b.events.of<CoreEvent::IncomingProgress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (CoreEvent::IncomingProgress{*id, content.size(), content.size()}));
  ASSERT_FALSE(sent.list.empty());
  EXPECT_EQ(sent.list.back(), (std::pair<std::uint64_t, std::uint64_t>{content.size(), content.size()}));
  // Read without a further wait, so the receiver has to mark the transfer completed on the server
  // before it reports IncomingCompleted to the host.
  EXPECT_EQ(server_state(*id), "completed");
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + *id + "/complete"), 1u);
  // The partial file must be gone once the finished file is in place.
  EXPECT_FALSE(fs::exists(b.downloads / ".quil-partial" / (*id + ".direct")));
}

TEST_F(DirectEndToEnd, ReportedAddressesSufficeWithoutMdns) {
  a.client->endpoint.endpoint.close(0, "shutdown");
  a.client.reset();
  start(a, {}, /*mdns=*/false);
  EXPECT_FALSE(a.client->mdns);
  auto src = a.dir.write("a.txt", "hello");
  Device target = target_of(a, b);
  auto no_address = send(a, target, src);
  // With no reported address and no mDNS there is nothing to dial. The send has to fail before it
  // creates a transfer, or the server would keep one that nobody can finish.
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().display(), "protocol error: no LAN address known for the device");
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 0u);

  // An entry that cannot be parsed is skipped and does not spoil the valid one after it.
  target.lan_addresses = {"not an address", "127.0.0.1:" + std::to_string(b.address().port())};
  auto id = send(a, target, src);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());
}

TEST_F(DirectEndToEnd, RefusalGivesDeclinedAndNoRelayAttempt) {
  b.client->set_policy(AcceptPolicy::Ask);
  auto src = a.dir.write("a.txt", "hello");
  std::thread answer([&] {
    ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingRequest>());
    EXPECT_TRUE(b.client->answer_request(b.events.of<CoreEvent::IncomingRequest>().front().transfer_id, false));
  });
  auto id = send(a, target_of(a, b), src);
  answer.join();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(ErrorKind::Declined));
  EXPECT_EQ(id.error().reason(), "refused");
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingDeclined>());
  // The failed send returns no id, so the id comes from the receiver's event.
  const std::string tid = b.events.of<CoreEvent::IncomingDeclined>().front().transfer_id;
  EXPECT_EQ(server_state(tid), "cancelled");
  // Exactly one transfer was created and no blob uploaded: a refusal by the user must not be
  // worked around by sending the same file through the server.
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 1u);
  EXPECT_EQ(server.count("PUT", "/v1/transfers/" + tid + "/blob"), 0u);
  EXPECT_FALSE(fs::exists(b.downloads / "a.txt"));
}

TEST_F(DirectEndToEnd, AskWithoutAnAnswerTimesOut) {
  // b is restarted to get a short approval limit. The accept loop has to finish before the client
  // is dropped, and listen() must run again because the new endpoint has a new port.
  b.client->endpoint.endpoint.close(0, "shutdown");
  b.accepting.wait();
  b.client.reset();
  EngineTuning t;
  // start() keeps this one field when it fills in the rest of the tuning.
  t.approval_timeout = 200ms;
  start(b, t);
  listen(b);
  // Set on the new client; the policy of the old one went with it.
  b.client->set_policy(AcceptPolicy::Ask);
  auto src = a.dir.write("a.txt", "hello");
  auto id = send(a, target_of(a, b), src);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().reason(), "timeout");
  // Leaves a moment for an unwanted late event to arrive, since its absence is what gets checked.
  std::this_thread::sleep_for(100ms);
  // Only the request: a time-out reports nothing more to the host.
  EXPECT_EQ(b.events.types_without_progress(), (std::vector<std::string>{"incomingRequest"}));
  // The pending request must be removed on a time-out too, otherwise entries would pile up and a
  // late answer could still find one.
  EXPECT_TRUE(b.client->approvals.lock()->empty());
}

TEST_F(DirectEndToEnd, ATextItemBecomesIncomingText) {
  auto src = a.dir.write(".quil-partial/out-1.txt", "Rendez-vous à 18 h");
  // The kind alone decides this: the same file sent without it would be placed in the download
  // folder. Here the content travels in the event and nothing is left on disk under the file's
  // name.
  auto id = send(a, target_of(a, b), src, std::string("text"));
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingText>());
  auto text = b.events.of<CoreEvent::IncomingText>().front();
  EXPECT_EQ(text, (CoreEvent::IncomingText{*id, a.id(), "Rendez-vous à 18 h"}));
  EXPECT_FALSE(fs::exists(b.downloads / "out-1.txt"));
  EXPECT_TRUE(b.events.of<CoreEvent::IncomingCompleted>().empty());
}

// The receiver holds the first part of the file under the id the sender uses (seeded when the
// request shows the id, before the answer lets the receive go on).
class SeededPartial : public DirectEndToEnd {
 protected:
  // Sends src while the receiver already holds seeded as its partial file. The policy is Ask so
  // that the transfer stops at a point where the id is known and the receive has not yet looked at
  // the disk.
  Result<std::string> send_with_partial(const fs::path& src, std::string seeded, Calls& sent) {
    b.client->set_policy(AcceptPolicy::Ask);
    std::thread seeder([&] {
      ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingRequest>());
      std::string tid = b.events.of<CoreEvent::IncomingRequest>().front().transfer_id;
      auto partial = direct_partial_path(b.downloads, tid);
      fs::create_directories(partial.parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file. The answer below must come after that, or the receiver could read a shorter
      // partial.
      std::ofstream(partial, std::ios::binary) << seeded;
      EXPECT_TRUE(b.client->answer_request(tid, true));
    });
    auto id = send(a, target_of(a, b), src, std::nullopt, sent.fn());
    // The thread uses seeded and src's transfer by reference, so it has to end before this
    // function returns.
    seeder.join();
    return id;
  }
};

TEST_F(SeededPartial, ResumeSendsOnlyTheRestAndThePlacedFileMatches) {
  const std::string content = random_bytes(4 * 1024 * 1024, 2);
  auto src = a.dir.write("big.bin", content);
  // 787432 bytes, which lies 1000 bytes into the fourth chunk (786432 to 1048576).
  const std::uint64_t kept = 3 * 262144 + 1000;
  Calls sent;
  auto id = send_with_partial(src, content.substr(0, kept), sent);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());
  auto placed = b.events.of<CoreEvent::IncomingCompleted>().front().path;
  EXPECT_EQ(digest_of_file(placed), digest_of_file(src));
  // Nothing before the chunk that holds the offset went out, and the receiver's first report
  // already counts the kept bytes.
  ASSERT_FALSE(sent.list.empty());
  // The first report is 1048576, the end of that fourth chunk. A send from the beginning would
  // have reported 262144 first.
  EXPECT_EQ(sent.list.front().first, 4 * 262144u);
  auto progress = b.events.of<CoreEvent::IncomingProgress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front().bytes, kept);
  EXPECT_EQ(server_state(*id), "completed");
}

TEST_F(SeededPartial, ACorruptedPartialGivesChecksumMismatchAndIsDeleted) {
  std::string content = random_bytes(2 * 1024 * 1024, 3);
  auto src = a.dir.write("big.bin", content);
  std::string corrupted = content.substr(0, 500000);
  // Flipping one bit always changes the byte, whatever random value it had. The length stays
  // right, so only the digest can reveal the damage.
  corrupted[4242] ^= 0x40;
  Calls sent;
  auto id = send_with_partial(src, corrupted, sent);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "protocol error: checksum mismatch");
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingFailed>());
  auto failed = b.events.of<CoreEvent::IncomingFailed>().front();
  EXPECT_EQ(failed.error, "protocol error: checksum mismatch");
  // Deleting the partial matters for a retry: if it stayed, the next attempt under this id would
  // resume from the same bad bytes and fail again.
  EXPECT_FALSE(fs::exists(direct_partial_path(b.downloads, failed.transfer_id)));
  EXPECT_FALSE(fs::exists(b.downloads / "big.bin"));
  EXPECT_EQ(server_state(failed.transfer_id), "cancelled");
}

TEST_F(DirectEndToEnd, NoAnswerWithinTheLimitIsALanTimeout) {
  a.client->endpoint.endpoint.close(0, "shutdown");
  a.client.reset();
  {
    ClientOptions o = options(a, false);
    // mDNS is off as well, so b's real address cannot be found and the silent socket below is the
    // only one dialled.
    o.lan_timeout = 300ms;
    auto started = rt.run(start_client(o, a.api, a.identity, tuning()));
    ASSERT_TRUE(started);
    a.client = *started;
  }
  // A bound UDP socket that never answers.
  asio::ip::udp::socket silent(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Device target = target_of(a, b);
  target.lan_addresses = {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  auto src = a.dir.write("a.txt", "hello");
  auto t0 = std::chrono::steady_clock::now();
  auto id = send(a, target, src);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "protocol error: LAN connection timed out");
  EXPECT_LT(took, 2s);
  // The transfer is created on the server only once a peer has answered, so a failed dial leaves
  // nothing to cancel.
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 0u);
}

// A device that answers at its reported address is not kept waiting for the mDNS lookup: the
// lookup's window here is 10 s, and no responder on the sender's network knows the device.
TEST_F(DirectEndToEnd, AnAnswerAtTheReportedAddressDoesNotWaitForTheLookup) {
  a.client->endpoint.endpoint.close(0, "shutdown");
  a.client.reset();
  {
    ClientOptions o = options(a, true);
    o.lan_timeout = 20s;
    EngineTuning t = tuning();
    // A separate network on which nobody advertises, so the lookup runs but cannot find b.
    auto silent = std::make_shared<discovery::FakeMdnsNetwork>();
    t.start_mdns = [silent]() -> Result<std::shared_ptr<discovery::MdnsService>> {
      return std::shared_ptr<discovery::MdnsService>(std::make_shared<discovery::FakeMdns>(
          silent, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));
    };
    auto started = rt.run(start_client(o, a.api, a.identity, t));
    ASSERT_TRUE(started);
    a.client = *started;
  }
  // Without this check the test would pass for the wrong reason: with mDNS off there is no lookup
  // to wait for.
  ASSERT_TRUE(a.client->mdns);
  Device target = target_of(a, b);
  target.lan_addresses = {"127.0.0.1:" + std::to_string(b.address().port())};
  auto src = a.dir.write("a.txt", "hello");
  const auto t0 = std::chrono::steady_clock::now();
  auto id = send(a, target, src);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(id) << id.error().display();
  // Well under the 10 s lookup window, with room for a slow machine.
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());
}

// A closed port answers with an ICMP "port unreachable", which ends the attempt at once
// instead of at the dialling limit (10 s here).
TEST_F(DirectEndToEnd, AClosedPortEndsItsAttemptAtOnce) {
  a.client->endpoint.endpoint.close(0, "shutdown");
  a.client.reset();
  {
    ClientOptions o = options(a, false);
    o.lan_timeout = 10s;
    auto started = rt.run(start_client(o, a.api, a.identity, tuning()));
    ASSERT_TRUE(started);
    a.client = *started;
  }
  std::uint16_t closed = 0;
  {
    // Binding to port 0 and letting the socket go out of scope yields a port number that nobody
    // listens on.
    asio::ip::udp::socket s(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = s.local_endpoint().port();
  }
  Device target = target_of(a, b);
  target.lan_addresses = {"127.0.0.1:" + std::to_string(closed)};
  auto src = a.dir.write("a.txt", "hello");
  const auto t0 = std::chrono::steady_clock::now();
  auto id = send(a, target, src);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "QUIC connection error: peer port unreachable");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 0u);
}

// A small file's transfer holds chunk buffers of about its own size on both sides, not
// 256 KiB ones (16 KiB here: a few chunks of 16 KiB at most, in both rings together).
TEST_F(DirectEndToEnd, ASmallFileHoldsBuffersOfItsOwnSize) {
  const std::string content = random_bytes(16384, 7);
  auto src = a.dir.write("small.bin", content);
  detail::ChunkRing::reset_peak_bytes();
  // The counters are static and both clients live in this process, so sender and receiver rings
  // are counted together. What is live already is subtracted from the peak below.
  const std::size_t before = detail::ChunkRing::live_bytes();
  auto id = send(a, target_of(a, b), src);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());
  EXPECT_EQ(test::read_file(b.events.of<CoreEvent::IncomingCompleted>().front().path), content);
  // The limit is 65536 bytes, a quarter of one 262144-byte buffer, so a single full-size chunk
  // buffer on either side breaks it.
  EXPECT_LE(detail::ChunkRing::peak_bytes() - before, 4u * 16384u);
}

TEST_F(DirectEndToEnd, APeerPresentingAnotherKeyFailsItsAttempt) {
  Device target = target_of(a, b);
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  // A well-formed key of 32 bytes that is not b's. The address still leads to b, so the connection
  // fails on the key that b presents.
  target.sign_public_key = crypto::base64url_encode(other);
  auto src = a.dir.write("a.txt", "hello");
  auto id = send(a, target, src);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(ErrorKind::QuicConnection)) << id.error().display();
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 0u);
  // Three base64url characters decode to 2 bytes, so this key is turned down for its length.
  target.sign_public_key = "abc";
  auto bad_key = send(a, target, src);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().display(), "cryptographic failure: expected 32 bytes");
}

namespace {
// A receiver that takes the transfer and then never reads: the connection accepted, the
// header read, offset 0 answered; it holds the stream until the connection ends.
asio::awaitable<std::string> take_and_stop_reading(quic::Endpoint& ep) {
  // Each early return gives the step that failed as text. The endpoint is held by reference and
  // must outlive the coroutine.
  auto inc = co_await ep.accept();
  if (!inc) co_return "no incoming";
  auto conn = co_await inc->complete();
  if (!conn) co_return conn.error().display();
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return bi.error().display();
  QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
  auto header = co_await read_frame<DirectHeader>(stream);
  if (!header) co_return header.error().display();
  const DirectAccept accept{0, std::nullopt};
  auto w = co_await write_frame(stream, accept);
  if (!w) co_return w.error().display();
  // Waiting here keeps conn and stream alive in the coroutine frame with no further read, so the
  // sender's flow-control credit is never renewed.
  auto closed = co_await conn->closed();
  co_return "held until: " + closed.display();
}
}  // namespace

TEST_F(DirectEndToEnd, ASendWhoseReceiverStopsReadingFailsAfterTheStallLimit) {
  // The sender again, with a short stall limit and a small send buffer, and only the address
  // given below to dial.
  a.client->endpoint.endpoint.close(0, "shutdown");
  a.client.reset();
  // Starts from tuning(), because start() would replace a tuning without an mDNS factory and drop
  // the two values set next.
  auto t = tuning();
  t.stream_stall_timeout = 300ms;
  t.transport.send_buffer = 64u << 10;
  start(a, t, false);
  // The receiver presents b's key; its small windows are soon used up.
  quic::TransportOptions small;
  // The initial and maximum windows are equal, so they cannot grow. With 64 KiB of stream window
  // and 64 KiB of send buffer, about 128 KiB of the 4 MiB file finds room before the sender has to
  // wait.
  small.stream_window = small.max_stream_window = 64u << 10;
  small.connection_window = small.max_connection_window = 128u << 10;
  auto directory = std::make_shared<quic::DeviceDirectory>();
  // The receiver has to know a's key, or it would refuse the connection before any stream is
  // opened.
  directory->replace({{a.identity->sign_public_key(), a.id()}});
  quic::Seed seed;
  std::copy(b.identity->sign_seed().bytes().begin(), b.identity->sign_seed().bytes().end(), seed.begin());
  auto built = quic::build_device_endpoint(rt.executor(), seed, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                           directory, small);
  ASSERT_TRUE(built) << built.error().display();
  quic::DeviceEndpoint stuck = std::move(*built);
  auto holding = rt.spawn(take_and_stop_reading(stuck.endpoint));

  auto src = a.dir.write("big.bin", random_bytes(4u << 20, 3));
  auto target = target_of(a, b);
  target.lan_addresses = {"127.0.0.1:" + std::to_string(stuck.endpoint.local_endpoint()->port())};
  auto entry = discovery::file_entry_from_path(src);
  ASSERT_TRUE(entry);
  FileMeta meta{entry->name, entry->size, std::nullopt, entry->modified_at, std::nullopt};
  CreateTransfer request{target.id, TransferMode::Direct, entry->size, "sealed metadata", std::nullopt};
  const auto t0 = std::chrono::steady_clock::now();
  // Spawned directly instead of through send(), which would block without a limit if the stall
  // were not detected.
  auto sending = rt.spawn(send_direct(a.client, target, *entry, meta, request, nullptr));
  const bool ended = sending.wait_for(10s) == std::future_status::ready;
  // Both endpoints are closed before the ASSERT below can leave the test, since the two coroutines
  // still use objects that belong to it.
  if (!ended) a.client->endpoint.endpoint.close(0, "shutdown");  // ends the send for the teardown
  stuck.endpoint.close(0, "shutdown");
  ASSERT_TRUE(ended) << "the send waited for ever on a receiver that stopped reading";
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "QUIC stream error: stalled: the peer took nothing in time");
  // The limit is 300 ms; 5 s leaves slack but stays below the 10 s given to the wait above.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(holding.wait_for(5s), std::future_status::ready);
}

// A device outside the directory dials the receiver directly.
class StrangerDialsIn : public DirectEndToEnd {
 protected:
  // Left empty: the stranger only dials out, and names the key it expects on each connect.
  std::shared_ptr<quic::DeviceDirectory> stranger_directory = std::make_shared<quic::DeviceDirectory>();
  quic::Seed stranger_seed{};
  quic::DeviceEndpoint stranger;

  // The base fixture comes first because the stranger needs its runtime and dials a b that already
  // listens.
  void SetUp() override {
    DirectEndToEnd::SetUp();
    stranger_seed.fill(0x5a);
    auto built = quic::build_device_endpoint(rt.executor(), stranger_seed,
                                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), stranger_directory);
    ASSERT_TRUE(built);
    stranger = std::move(*built);
  }
  void TearDown() override {
    // Closed before the base teardown, which waits for b's accept loop to end.
    stranger.endpoint.close(0, "shutdown");
    DirectEndToEnd::TearDown();
  }
  // Derived from the fixed seed, so it gives the key the stranger's endpoint presents. Tests put
  // it in b's directory to let the stranger in.
  quic::PublicKey stranger_key() {
    auto cert = quic::make_device_certificate(stranger_seed);
    return cert->public_key;
  }
  // Expects b's real key, so a failure to connect comes from b's view of the stranger and not the
  // reverse.
  asio::awaitable<Result<quic::Connection>> dial() {
    co_return co_await stranger.endpoint.connect(b.address(), b.identity->sign_public_key(), 2000ms);
  }
  // One transfer on a new stream of the connection.
  asio::awaitable<Status> transfer(quic::Connection& c, std::string id, const fs::path& src) {
    // Only the stream protocol runs here: no transfer is created on the server. The connection and
    // path are references, so callers must keep them until the coroutine has ended.
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::move(bi).error();
    QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
    auto file = discovery::FileSource(src).open();
    if (!file) co_return std::move(file).error();
    const DirectHeader header{std::move(id), src.filename().string(), fs::file_size(src), std::nullopt, std::nullopt};
    const Progress none;
    co_return co_await send_on_stream(stream, header, *file, none);
  }
};

TEST_F(StrangerDialsIn, APeerNotInTheDirectoryGetsNoStreamNoEventAndNoFile) {
  // The rejection is logged at debug level, so the filter is opened for the client target while
  // the stranger dials.
  log::set_filter(*log::Filter::parse("quil_core::client=debug"));
  log::CaptureSink logs;
  auto conn = rt.run(dial());
  ASSERT_FALSE(conn);
  // Gives b time to do something wrong before the checks that nothing happened.
  std::this_thread::sleep_for(100ms);
  log::set_filter(log::Filter());
  EXPECT_TRUE(b.events.events().empty());
  EXPECT_FALSE(fs::exists(b.downloads));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "quil_core::client", "rejected QUIC connection"));
}

TEST_F(StrangerDialsIn, APeerThatLeftTheDirectoryGetsNoFurtherStream) {
  quic::DeviceDirectory::Map with_stranger{{a.identity->sign_public_key(), a.id()}, {stranger_key(), "stranger"}};
  // Done before dialling, since the directory is consulted when the connection comes in. a's entry
  // is kept because replace() swaps the whole map.
  b.client->directory->replace(with_stranger);
  auto src = a.dir.write("one.txt", "first");
  log::CaptureSink logs;
  auto conn = rt.run(dial());
  ASSERT_TRUE(conn) << conn.error().display();
  auto first = rt.run(transfer(*conn, "11111111-1111-4111-8111-111111111111", src));
  EXPECT_TRUE(first) << first.error().display();
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingCompleted>());
  EXPECT_EQ(test::read_file(b.downloads / "one.txt"), "first");
  // The server knows no such transfer: the completion fails, the file is reported all the same.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quil_core::client", "could not mark direct transfer completed"));

  // Revoked meanwhile: the open connection carries nothing more.
  b.client->directory->replace({});
  auto second_src = a.dir.write("two.txt", "second");
  auto second = rt.run(transfer(*conn, "22222222-2222-4222-8222-222222222222", second_src));
  EXPECT_FALSE(second);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(b.downloads / "two.txt"));
  EXPECT_FALSE(fs::exists(direct_partial_path(b.downloads, "22222222-2222-4222-8222-222222222222")));
  // The refused stream must leave no trace for the host: neither a start under its id nor a
  // failure of any kind.
  for (const auto& e : b.events.events()) {
    if (auto s = e.get<CoreEvent::IncomingStarted>()) {
      EXPECT_NE(s->transfer_id, "22222222-2222-4222-8222-222222222222");
    }
    EXPECT_FALSE(e.is<CoreEvent::IncomingFailed>());
  }
}

TEST_F(StrangerDialsIn, TwoStreamsOnOneConnectionAreTwoIndependentTransfers) {
  b.client->directory->replace({{stranger_key(), "stranger"}});
  auto conn = rt.run(dial());
  ASSERT_TRUE(conn) << conn.error().display();
  const std::string first_id = "33333333-3333-4333-8333-333333333333";
  const std::string second_id = "44444444-4444-4444-8444-444444444444";
  // Different sizes, 786437 and 524295 bytes, so that mixed-up streams could not end with the
  // right totals.
  auto one = a.dir.write("un.bin", random_bytes(3 * 262144 + 5, 4));
  auto two = a.dir.write("deux.bin", random_bytes(2 * 262144 + 7, 5));
  // Both run at once on the same connection; get() below waits for them while conn and the paths
  // are still alive.
  auto f1 = rt.spawn(transfer(*conn, first_id, one));
  auto f2 = rt.spawn(transfer(*conn, second_id, two));
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  // wait_for_kind would be satisfied by the first completion, so this polls for two, for up to 500
  // * 10 ms = 5 s.
  for (int i = 0; i < 500 && b.events.of<CoreEvent::IncomingCompleted>().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.events.of<CoreEvent::IncomingCompleted>().size(), 2u);
  EXPECT_EQ(test::read_file(b.downloads / "un.bin"), test::read_file(one));
  EXPECT_EQ(test::read_file(b.downloads / "deux.bin"), test::read_file(two));
  std::map<std::string, std::uint64_t> last;
  // Later events overwrite earlier ones, leaving the last byte count of each transfer, which must
  // equal its file's size.
  for (const auto& p : b.events.of<CoreEvent::IncomingProgress>()) last[p.transfer_id] = p.bytes;
  EXPECT_EQ(last.size(), 2u);
  EXPECT_EQ(last[first_id], fs::file_size(one));
  EXPECT_EQ(last[second_id], fs::file_size(two));
}

TEST_F(StrangerDialsIn, AStreamClosedBeforeItsHeaderFailsWithAnEmptyId) {
  b.client->directory->replace({{stranger_key(), "stranger"}});
  auto conn = rt.run(dial());
  ASSERT_TRUE(conn) << conn.error().display();
  // The connection is a parameter by value, so the coroutine frame holds its own handle for as
  // long as it runs.
  auto opened = rt.run([](quil::quic::Connection c) -> asio::awaitable<Status> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::move(bi).error();
    // A peer learns of a QUIC stream only when something is sent on it. The finish alone makes it
    // visible, as a stream that ends before any header byte.
    co_return co_await bi->send.finish();
  }(*conn));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(b.events.wait_for_kind<CoreEvent::IncomingFailed>());
  auto failed = b.events.of<CoreEvent::IncomingFailed>().front();
  // The id travels in the header, so a failure before it can only be reported with an empty one.
  EXPECT_EQ(failed.transfer_id, "");
  EXPECT_TRUE(failed.error.rfind("QUIC stream error: ", 0) == 0) << failed.error;
}

// ---- Start and device refresh -------------------------------------------------------------

TEST_F(DirectEndToEnd, AStartWhoseDeviceListFailsLeavesNoEndpointOpen) {
  server.add_fault(test::Fault::answer(500, R"({"error":"boom","message":"down"})").on("GET", "/v1/devices"));
  ClientOptions o = options(a, false);
  // Binding a probe finds a free port whose number is known in advance; it is closed so that
  // start_client can take the same one.
  udp::socket probe(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  o.bind_address = probe.local_endpoint();
  probe.close();
  auto started = rt.run(start_client(o, a.api, a.identity, tuning()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "server returned 500 boom: down");
  // The port is free again.
  udp::socket again(rt.io(), o.bind_address);
  EXPECT_TRUE(again.is_open());
}

TEST_F(DirectEndToEnd, ABindAddressInUseIsAnIoError) {
  ClientOptions o = options(a, false);
  // b's endpoint holds this port, so the bind is certain to collide.
  o.bind_address = b.address();
  auto started = rt.run(start_client(o, a.api, a.identity, tuning()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(ErrorKind::Io));
  // Compared with std::errc, the portable condition, because the native error number differs
  // between platforms.
  EXPECT_EQ(started.error().io_code(), std::errc::address_in_use);
}

TEST_F(DirectEndToEnd, RefreshRebuildsDirectoryAndListAndAFailedFetchChangesNothing) {
  test::TestServer::DeviceSeed bad;
  bad.user_id = user;
  bad.name = "Vieux";
  // A key that does not decode to 32 bytes. The device still shows in the list, which grows to 3,
  // but it cannot be authenticated, so the directory keeps b as its only entry.
  bad.sign_public_key = "abc";
  server.add_device(bad);
  auto list = rt.run(refresh_device_list(a.client));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(a.client->device_list().size(), 3u);
  EXPECT_EQ(a.client->directory->size(), 1u);

  // A server that is briefly down must not empty the directory, or known peers would be refused
  // until the next good refresh.
  server.add_fault(test::Fault::answer(503, "busy", "text/plain").on("GET", "/v1/devices"));
  auto failed = rt.run(refresh_device_list(a.client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(a.client->device_list().size(), 3u);
  EXPECT_EQ(a.client->directory->size(), 1u);
}

// A device name is shown in notifications, the history and the "Send to" menus: the
// bidirectional controls in it are replaced before anything of the program sees it, so that a
// name cannot show its text in another order.
TEST_F(DirectEndToEnd, BidirectionalControlsInDeviceNamesAreReplaced) {
  test::TestServer::DeviceSeed spoof;
  spoof.user_id = user;
  spoof.name = "Bureau\u202eexe.pdf\u2066\u2069";
  const auto added = server.add_device(spoof);
  // And a device shared by another account, whose owner's name is part of the label.
  const auto mallory = server.add_account("m@example.com", "pw", "Mal\u2067lory");
  test::TestServer::DeviceSeed theirs;
  theirs.user_id = mallory;
  theirs.name = "Tour\u202b";
  const auto shared = server.add_device(theirs);
  // The share makes the other account's device appear in this user's list.
  server.add_share(mallory, shared.device_id, user);
  auto list = rt.run(refresh_device_list(a.client));
  ASSERT_TRUE(list);
  auto found = a.client->find_device(added.device_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Bureau_exe.pdf__");
  EXPECT_EQ(device_label(*found), "Bureau_exe.pdf__");
  auto other = a.client->find_device(shared.device_id);
  ASSERT_TRUE(other);
  // The label joins the device name and the owner's name with " de ", and the control in each of
  // them has been replaced.
  EXPECT_EQ(device_label(*other), "Tour_ de Mal_lory");
}

}  // namespace
}  // namespace quil::client
