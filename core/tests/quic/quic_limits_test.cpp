// QUIC limits tests: stall limits on stream waits, stream credit given back as streams close,
// the idle time-out and keep-alive, and a connection closed with its last handle.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_fixture.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using namespace quil::quic::fixture;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Sends `bytes` single bytes, sleeping `gap` before each one, so the first goes out one gap after
// the start. The stream handle is taken by value because the caller detaches this coroutine: the
// frame needs a handle of its own, not a reference into the caller's block. The closing finish()
// is what lets a reader waiting for the end of the stream return.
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
  // Start and maximum are set equal, which leaves the windows no room to grow while the test runs.
  small.stream_window = small.max_stream_window = 64u << 10;
  small.connection_window = small.max_connection_window = 128u << 10;
  small.send_buffer = 64u << 10;
  Peer server = make_peer(1, small);
  Peer client = make_peer(2, small);
  know(server, client, "c");
  constexpr auto kLimit = 300ms;
  std::vector<std::chrono::milliseconds> took;
  // The lambda is called on the spot, and its closure, which holds the captured references, is a
  // temporary that lives until run() has returned. A coroutine started from a closure that died
  // earlier would read dangling captures.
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
        // The accept below depends on this byte: the peer learns of a stream by its data.
        co_await a->send.write("h");
        auto b = co_await sc.accept_bi();
        b->recv.set_stall_limit(kLimit);
        auto first = co_await b->recv.read_exact(1);
        // Taken after the first byte has been read, so that the measured time covers the silent
        // wait alone.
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
        // Six bytes 150 ms apart take about 900 ms, three times the limit, yet no single wait
        // comes near 300 ms. With the "h" already sent, the reader ends up with 1 + 6 = 7 bytes.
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
        // Moved on after each write that succeeds, so the difference taken after the loop is the
        // length of the one write that failed.
        auto last_written = since();
        // 256 chunks of 16 KiB are 4 MiB, far more than the 64 KiB stream window and 64 KiB send
        // buffer can take in, so a write has to wait before the loop runs out.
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
  // One entry each from cases 1 and 3. run() has joined its threads by now, so the vector can be
  // read here without a lock.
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
        // With a limit of 4, the fifth round can open a stream only if the earlier ones have given
        // their credit back.
        auto a = co_await cc.open_bi();
        if (!a) co_return a.error().display();
        co_await a->send.write("x");
        co_await a->send.finish();
        auto b = co_await sc.accept_bi();
        if (!b) co_return b.error().display();
        auto x = co_await b->recv.read_to_end(8);
        // A bidirectional stream is over only when both directions are, so the server ends its
        // side too, without sending anything. The client's read_to_end(0) then succeeds with zero
        // bytes.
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
      // The bound is loose beside the 300 ms time-out; the text returned here cannot match the
      // expected string, so a late end fails the test.
      if (took > 2s) co_return "too slow";
      co_return e.display() + "|" + se.display();
    });
  }());
  // Both ends report a time-out, not a close by the peer: each one gave up by its own timer.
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
      // Both states are read before the close below, so "closed" could not come from the test's
      // own shutdown. The 1500 ms slept are two and a half idle periods.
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
    // with_pair is not used here because it holds both connections until the body returns, and
    // this test needs the client's handle to go first.
    auto srv = [&]() -> asio::awaitable<std::string> {
          auto inc = co_await server.ep.endpoint.accept();
          auto conn = co_await inc->complete();
          if (!conn) co_return conn.error().display();
          // The server keeps its own handle during this wait, so the end it sees has to come from
          // the client.
          auto e = co_await conn->closed();
          co_return e.display();
        };
    auto cli = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
      if (!conn) co_return conn.error().display();
      // Returning destroys `conn`, the client's only handle, with no call to close().
      co_return "";
    };
    auto both = co_await (srv() && cli());
    // The client's part is empty when its connect succeeded, which leaves the server's account of
    // the close.
    auto s = std::get<0>(both) + std::get<1>(both);
    server.ep.endpoint.close(0, "shutdown");
    client.ep.endpoint.close(0, "shutdown");
    co_return s;
  }());
  EXPECT_EQ(out, "QUIC connection error: closed by peer: no reason (code 0)");
}
