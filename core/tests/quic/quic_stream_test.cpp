// QUIC stream tests: bytes crossing streams under backpressure, handed over whole or copied,
// cancellations racing completions, and the ways a stream ends (finish, reset, stop, limits).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using namespace quil::quic::fixture;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Windows and a send buffer small beside the transfers, so that the writer meets backpressure.
TransportOptions small_windows() {
  TransportOptions small;
  small.stream_window = 256 * 1024;
  small.max_stream_window = 1 << 20;
  small.connection_window = 512 * 1024;
  small.max_connection_window = 2 << 20;
  small.send_buffer = 1 << 20;
  return small;
}
}  // namespace

TEST_F(QuicTest, SixtyFourMiBCrossOneStreamUnderBackpressure) {
  const TransportOptions small = small_windows();
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr std::size_t kTotal = 64u << 20;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc)
                                                     -> asio::awaitable<std::string> {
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
      // A slow consumer now and then, so the sender has to wait for credit.
      const DigestReading slow{.piece = 256 * 1024, .pause_every = 64};
      auto reading = read_digest(sc, slow);
      auto both = co_await (std::move(reading) && writer());
      co_return std::get<0>(both) + std::get<1>(both);
    });
  }());
  EXPECT_EQ(out, "read " + std::to_string(kTotal) + " digest ok");
}

// Buffers handed over whole and bytes copied in, in turns, arrive in order under backpressure
// (small windows, a slow reader); the stream gives acknowledged buffers back for reuse. An
// owned write to a peer that stops reading ends at the stall limit like a copied one.
TEST_F(QuicTest, OwnedBuffersAndCopiedBytesCrossOneStreamInOrder) {
  const TransportOptions small = small_windows();
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr std::size_t kRound = 2u << 20;
  constexpr int kRounds = 8;
  int reused = 0;
  auto out = run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_pair(server, client, [&](Connection& sc, Connection& cc) -> asio::awaitable<std::string> {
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
      const DigestReading slow{.piece = 100 * 1000, .pause_every = 32};
      auto reading = read_digest(sc, slow);
      auto both = co_await (std::move(reading) && writer());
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
