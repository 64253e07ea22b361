// The receiving side under pressure from known peers: how many streams it serves at once, one
// transfer id on two streams, memory per stream, and the removal of stale partial files when
// the accept loop starts. A real receiving CoreClient (its own QUIC endpoint, no server) and
// peers that dial it with endpoints of their own, on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "client/chunk_ring.hpp"
#include "client/client_test_support.hpp"
#include "client/direct.hpp"
#include "client/quic_stream.hpp"
#include "crypto/blake3.hpp"
#include "discovery/selection.hpp"
#include "records/frame.hpp"
#include "support/temp_dir.hpp"

namespace quil::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;

const udp::endpoint kLoopback0(asio::ip::make_address("127.0.0.1"), 0);

quic::Seed seed_of(std::uint8_t b) {
  quic::Seed s;
  s.fill(b);
  return s;
}

quic::PublicKey key_of(std::uint8_t b) { return quic::make_device_certificate(seed_of(b))->public_key; }

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::string uuid_of(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

// One stream of a peer, kept open: the header sent, the receiver's first answer read.
struct Opened {
  std::unique_ptr<QuicByteStream> stream;
  std::string answer;  // "accept N" or the read's error
};

asio::awaitable<Opened> open_with_header(quic::Connection& c, std::string id, std::uint64_t size) {
  Opened out;
  auto bi = co_await c.open_bi();
  if (!bi) {
    out.answer = bi.error().display();
    co_return out;
  }
  out.stream = std::make_unique<QuicByteStream>(std::move(bi->send), std::move(bi->recv));
  const DirectHeader header{std::move(id), "f.bin", size, std::nullopt, std::nullopt};
  auto w = co_await write_frame(*out.stream, header);
  if (!w) {
    out.answer = w.error().display();
    co_return out;
  }
  auto a = co_await read_frame<DirectAccept>(*out.stream);
  out.answer = a ? "accept " + std::to_string(a->offset) : a.error().display();
  co_return out;
}

// `n` streams opened one after the other on the connection.
asio::awaitable<std::vector<Opened>> open_many(quic::Connection& c, unsigned first_id, unsigned n,
                                               std::uint64_t size) {
  std::vector<Opened> out;
  for (unsigned i = 0; i < n; ++i) {
    auto opening = open_with_header(c, uuid_of(first_id + i), size);
    out.push_back(co_await std::move(opening));
  }
  co_return out;
}

std::size_t accepted(const std::vector<Opened>& v) {
  std::size_t n = 0;
  for (const auto& o : v) n += o.answer == "accept 0";
  return n;
}

class IncomingLimits : public ::testing::Test {
 protected:
  test::Runtime rt{2};
  test::TempDir dir;
  fs::path downloads = dir / "downloads";
  std::shared_ptr<quic::DeviceDirectory> directory = std::make_shared<quic::DeviceDirectory>();
  std::shared_ptr<CoreClient> receiver;
  test::EventLog events;
  std::future<void> accepting;
  std::vector<quic::DeviceEndpoint> peers;

  void TearDown() override {
    for (auto& p : peers) p.endpoint.close(0, "shutdown");
    if (receiver) {
      // Every served stream ends before the runtime goes: their file work on the pool must
      // not outlive the io_context it reports to.
      for (int i = 0; i < 500 && receiver->incoming->lock()->total != 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(receiver->incoming->lock()->total, 0u);
      receiver->endpoint.endpoint.close(0, "shutdown");
      if (accepting.valid()) {
        EXPECT_EQ(accepting.wait_for(5s), std::future_status::ready);
      }
      receiver.reset();
    }
  }

  // The receiver, knowing the peers of seeds 2, 3, ...; its accept loop not started yet.
  void make_receiver(EngineTuning tuning, int known_peers = 2) {
    quic::DeviceDirectory::Map m;
    for (int i = 0; i < known_peers; ++i) m[key_of(static_cast<std::uint8_t>(2 + i))] = "peer-" + std::to_string(2 + i);
    directory->replace(m);
    auto built = quic::build_device_endpoint(rt.executor(), seed_of(1), kLoopback0, directory, tuning.transport);
    ASSERT_TRUE(built) << built.error().display();
    ClientOptions o;
    o.download_dir = downloads;
    o.mdns_enabled = false;
    receiver = std::make_shared<CoreClient>(std::move(*built), o, nullptr, nullptr, nullptr, directory, std::move(tuning));
  }
  void listen() { accepting = rt.spawn(accept_loop(receiver, events.sink())); }

  // A connection from the peer of seed `b` (a new endpoint each time).
  quic::Connection dial(std::uint8_t b) {
    auto built = quic::build_device_endpoint(rt.executor(), seed_of(b), kLoopback0,
                                             std::make_shared<quic::DeviceDirectory>());
    EXPECT_TRUE(built);
    peers.push_back(std::move(*built));
    auto& ep = peers.back().endpoint;
    auto to = *receiver->endpoint.endpoint.local_endpoint();
    auto c = rt.run(ep.connect(to, key_of(1), 2000ms));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : quic::Connection();
  }

  fs::path partial_dir() const { return downloads / kPartialFolder; }
};

// About 9 MiB in a normal build (the endpoints' receive buffers among it). Under a sanitizer
// several times that: ThreadSanitizer adds shadow memory and per-thread history for all the
// packet-protection threads touch, AddressSanitizer keeps freed buffers in quarantine. The
// rings themselves are counted exactly below, whatever the build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGrowthLimit = 96u << 20;
#else
constexpr std::size_t kGrowthLimit = 48u << 20;
#endif

TEST_F(IncomingLimits, AHundredHeadersOnOneConnectionGetOnlyThePeersShareAndLittleMemory) {
  make_receiver(EngineTuning{});  // 4 per peer by default
  listen();
  auto conn = dial(2);
  const std::size_t before = rss_bytes();
  ASSERT_EQ(detail::ChunkRing::live_bytes(), 0u);
  auto opened = rt.run(open_many(conn, 1, 100, 64u << 20));
  const std::size_t grown = rss_bytes() > before ? rss_bytes() - before : 0;
  EXPECT_EQ(accepted(opened), 4u);
  // The receiver resets the refused stream both ways: the header's write sees the stop when it
  // arrives before the write ends, the answer's read sees the reset otherwise.
  for (std::size_t i = 4; i < opened.size(); ++i) {
    EXPECT_THAT(opened[i].answer, ::testing::AnyOf("QUIC stream error: stream reset by peer: error 0",
                                                   "QUIC stream error: sending stopped by peer: error 0"))
        << i;
  }
  EXPECT_EQ(files_in(partial_dir()), 4u);
  // Four receives waiting for content hold next to nothing (each used to hold an 8 MiB ring
  // from its header on).
  EXPECT_LT(grown, kGrowthLimit) << "grew by " << (grown >> 20) << " MiB";
  // Their rings hold what arrived (nothing) plus the chunk each is reading into.
  EXPECT_LE(detail::ChunkRing::live_bytes(), 4 * kChunkSize);
  // Refusing streams does not refuse events: nothing was reported for them.
  EXPECT_TRUE(events.of<CoreEvent::IncomingFailed>().empty());
}

// A served stream's frame can be torn down with its io_context after the client itself is
// gone: giving its claims back then must not reach into the freed client (ASan shows it).
TEST_F(IncomingLimits, ClaimsGivenBackAfterTheClientIsGoneTouchOnlyTheirOwnCount) {
  make_receiver(EngineTuning{});
  Claim stream = receiver->claim_stream("peer-2");
  Claim transfer = receiver->claim_transfer(uuid_of(1));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(transfer);
  auto counts = receiver->incoming;
  receiver->endpoint.endpoint.close(0, "shutdown");
  receiver.reset();
  stream.reset();
  transfer.reset();
  auto in = counts->lock();
  EXPECT_EQ(in->total, 0u);
  EXPECT_TRUE(in->per_peer.empty());
  EXPECT_TRUE(in->ids.empty());
}

TEST_F(IncomingLimits, PeersShareTheTotalAndFreedSlotsServeAgain) {
  EngineTuning t;
  t.max_incoming_per_peer = 2;
  t.max_incoming_total = 3;
  make_receiver(t);
  listen();
  auto first = dial(2);
  auto second = dial(3);
  auto from_first = rt.run(open_many(first, 1, 3, 1000));
  EXPECT_EQ(accepted(from_first), 2u);  // the peer's share
  auto from_second = rt.run(open_many(second, 10, 3, 1000));
  EXPECT_EQ(accepted(from_second), 1u);  // what is left of the total
  EXPECT_EQ(files_in(partial_dir()), 3u);
  {
    auto in = receiver->incoming->lock();
    EXPECT_EQ(in->total, 3u);
    EXPECT_EQ(in->per_peer, (std::map<std::string, std::size_t>{{"peer-2", 2}, {"peer-3", 1}}));
  }

  // The first peer goes away: its transfers fail and give their slots back.
  first.close(0, "done");
  from_first.clear();
  ASSERT_TRUE(events.wait_for([](const CoreEvent& e) { return e.is<CoreEvent::IncomingFailed>(); }));
  for (int i = 0; i < 500 && receiver->incoming->lock()->total != 1; ++i) std::this_thread::sleep_for(10ms);
  auto again = rt.run(open_many(second, 20, 2, 1000));
  EXPECT_EQ(accepted(again), 1u);  // the second peer's share is 2
  {
    auto in = receiver->incoming->lock();
    EXPECT_EQ(in->total, 2u);
    EXPECT_EQ(in->per_peer, (std::map<std::string, std::size_t>{{"peer-3", 2}}));
  }
}

asio::awaitable<Status> send_file_on(QuicByteStream& stream, std::string id, fs::path src) {
  auto file = discovery::FileSource(src).open();
  if (!file) co_return std::move(file).error();
  const DirectHeader header{std::move(id), src.filename().string(), fs::file_size(src), std::nullopt, std::nullopt};
  const Progress none;
  co_return co_await send_on_stream(stream, header, *file, none);
}

TEST_F(IncomingLimits, ASecondStreamForAnIdBeingReceivedIsRefusedAndTheFirstGoesOn) {
  make_receiver(EngineTuning{});
  listen();
  auto conn = dial(2);
  const std::string id = uuid_of(77);
  // The first stream is taken and waits for its content.
  auto one = rt.run(open_with_header(conn, id, 5));
  ASSERT_EQ(one.answer, "accept 0");
  // A second stream with the same id gets no answer: the receiver drops it.
  auto two = rt.run(open_with_header(conn, id, 5));
  EXPECT_EQ(two.answer.rfind("QUIC stream error: ", 0), 0u) << two.answer;
  ASSERT_TRUE(events.wait_for_kind<CoreEvent::IncomingFailed>());
  auto failed = events.of<CoreEvent::IncomingFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (CoreEvent::IncomingFailed{"", "protocol error: transfer already being received"}));

  // The first one completes untouched.
  auto finish_first = [](QuicByteStream& s) -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> content{'h', 'e', 'l', 'l', 'o'};
    auto w = co_await s.write_all(content);
    if (!w) co_return w.error().display();
    auto d = crypto::blake3(content);
    auto wd = co_await s.write_all(d);
    if (!wd) co_return wd.error().display();
    auto r = co_await read_frame<DirectResult>(s);
    if (!r) co_return r.error().display();
    (void)co_await s.finish();
    co_return r->ok ? "ok" : "not ok";
  };
  auto finishing = finish_first(*one.stream);
  EXPECT_EQ(rt.run(std::move(finishing)), "ok");
  ASSERT_TRUE(events.wait_for_kind<CoreEvent::IncomingCompleted>());
  EXPECT_EQ(test::read_file(downloads / "f.bin"), "hello");

  // Once done, the id is free again (a later attempt of the same transfer is served).
  auto src = dir.write("again.bin", "again");
  auto bi = rt.run(conn.open_bi());
  ASSERT_TRUE(bi);
  QuicByteStream third(std::move(bi->send), std::move(bi->recv));
  auto sent = rt.run(send_file_on(third, id, src));
  EXPECT_TRUE(sent) << sent.error().display();
}

// ---- stalled streams ----------------------------------------------------------------------

asio::awaitable<std::string> write_raw(QuicByteStream& s, std::vector<std::uint8_t> bytes) {
  auto w = co_await s.write_all(bytes);
  co_return w ? "" : w.error().display();
}

// A trusted peer takes all its slots and then goes quiet, each stream at another point of the
// transfer: every one fails once it has received nothing for the stall limit, its slot comes
// back, and the same device's real send is served.
TEST_F(IncomingLimits, StreamsThatReceiveNothingFailAndGiveTheirSlotsBack) {
  EngineTuning t;  // 4 streams per peer
  t.stream_stall_timeout = 300ms;
  make_receiver(t);
  listen();
  auto conn = dial(2);
  const std::vector<std::uint8_t> content(1000, 'c');
  struct Case {
    std::string name;
    std::string id;        // the failure event's id ("": the header never came)
    std::string error;     // its text
  };
  const std::string quiet = "stalled: nothing received in time";
  const std::vector<Case> cases{
      {"half a header", "", "QUIC stream error: " + quiet},
      {"the header only", uuid_of(2), "protocol error: " + quiet},
      {"half the content", uuid_of(3), "protocol error: " + quiet},
      {"the content without its digest", uuid_of(4), "QUIC stream error: " + quiet},
  };
  std::vector<std::unique_ptr<QuicByteStream>> held;
  {
    auto bi = rt.run(conn.open_bi());
    ASSERT_TRUE(bi);
    held.push_back(std::make_unique<QuicByteStream>(std::move(bi->send), std::move(bi->recv)));
    EXPECT_EQ(rt.run(write_raw(*held.back(), {0, 0})), "");  // two of the four length bytes
  }
  for (std::size_t i = 1; i < cases.size(); ++i) {
    auto opened = rt.run(open_with_header(conn, cases[i].id, content.size()));
    ASSERT_EQ(opened.answer, "accept 0") << cases[i].name;
    if (i == 2) {
      EXPECT_EQ(rt.run(write_raw(*opened.stream, {content.begin(), content.begin() + 500})), "");
    }
    if (i == 3) {
      EXPECT_EQ(rt.run(write_raw(*opened.stream, content)), "");
    }
    held.push_back(std::move(opened.stream));
  }
  EXPECT_EQ(receiver->incoming->lock()->total, cases.size());

  for (int i = 0; i < 500 && events.of<CoreEvent::IncomingFailed>().size() < cases.size(); ++i)
    std::this_thread::sleep_for(10ms);
  auto failed = events.of<CoreEvent::IncomingFailed>();
  ASSERT_EQ(failed.size(), cases.size()) << "the stalled streams kept their slots";
  for (const auto& c : cases)
    EXPECT_THAT(failed, ::testing::Contains(CoreEvent::IncomingFailed{c.id, c.error})) << c.name;
  for (int i = 0; i < 500 && receiver->incoming->lock()->total != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(receiver->incoming->lock()->total, 0u);

  // The same device's real send, on the same connection, is served again.
  auto src = dir.write("real.bin", "the real one");
  auto bi = rt.run(conn.open_bi());
  ASSERT_TRUE(bi);
  QuicByteStream real(std::move(bi->send), std::move(bi->recv));
  auto sent = rt.run(send_file_on(real, uuid_of(9), src));
  EXPECT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(events.wait_for_kind<CoreEvent::IncomingCompleted>());
  EXPECT_EQ(test::read_file(downloads / "real.bin"), "the real one");
}

// The stall limit bounds waits for the peer, not the wait for the user's answer.
TEST_F(IncomingLimits, AnAnswerSlowerThanTheStallLimitStillTakesTheTransfer) {
  EngineTuning t;
  t.stream_stall_timeout = 200ms;
  make_receiver(t);
  receiver->set_policy(AcceptPolicy::Ask);
  listen();
  auto conn = dial(2);
  auto src = dir.write("asked.bin", "asked for");
  auto bi = rt.run(conn.open_bi());
  ASSERT_TRUE(bi);
  QuicByteStream stream(std::move(bi->send), std::move(bi->recv));
  auto sending = rt.spawn(send_file_on(stream, uuid_of(5), src));
  ASSERT_TRUE(events.wait_for_kind<CoreEvent::IncomingRequest>());
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(receiver->answer_request(uuid_of(5), true));
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  auto sent = sending.get();
  EXPECT_TRUE(sent) << sent.error().display();
  EXPECT_TRUE(events.of<CoreEvent::IncomingFailed>().empty());
  EXPECT_EQ(test::read_file(downloads / "asked.bin"), "asked for");
}

// ---- stale partial files ------------------------------------------------------------------

TEST_F(IncomingLimits, StartingTheAcceptLoopRemovesOnlyStalePartialFiles) {
  const auto now = fs::file_time_type::clock::now() - 1000h;  // the injected clock's "now"
  EngineTuning t;
  t.now = [now] { return now; };
  make_receiver(t);
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool kept;
  };
  const std::vector<Case> cases{
      {"11111111-1111-4111-8111-111111111111.direct", 25h, false},
      {"22222222-2222-4222-8222-222222222222.relay", 72h, false},
      {"33333333-3333-4333-8333-333333333333.direct", 23h, true},   // may still be resumed
      {"44444444-4444-4444-8444-444444444444.direct", -2h, true},   // written "after" now
      {"out-55555555-5555-4555-8555-555555555555.txt", 48h, true},  // a sender's staged text
      {"notes.direct.bak", 48h, true},
  };
  for (const auto& c : cases) {
    auto p = dir.write("downloads/.quil-partial/" + c.name, "x");
    fs::last_write_time(p, now - c.age);
  }
  // A folder and a link under partial-file names are left alone, and so is the link's target.
  fs::create_directories(partial_dir() / "66666666-6666-4666-8666-666666666666.direct");
  fs::last_write_time(partial_dir() / "66666666-6666-4666-8666-666666666666.direct", now - 48h);
  auto target = dir.write("elsewhere.bin", "keep me");
  fs::last_write_time(target, now - 48h);
  fs::create_symlink(target, partial_dir() / "77777777-7777-4777-8777-777777777777.direct");

  listen();
  receiver->endpoint.endpoint.close(0, "shutdown");
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(partial_dir() / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(partial_dir() / "66666666-6666-4666-8666-666666666666.direct"));
  EXPECT_TRUE(fs::is_symlink(partial_dir() / "77777777-7777-4777-8777-777777777777.direct"));
  EXPECT_EQ(test::read_file(target), "keep me");
}

}  // namespace
}  // namespace quil::client
