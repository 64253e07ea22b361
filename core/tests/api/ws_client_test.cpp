// The WebSocket client against the shared test server (and, for what that server cannot do,
// a few raw sockets of the test's own on 127.0.0.1).
#include "api/ws_client.hpp"

#include "server/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quil::api {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using quil::test::TestServer;

// An io_context on its own thread; every coroutine of a test runs on one strand of it.
class Loop {
 public:
  // The work guard keeps run() from returning while no coroutine is pending. The thread starts
  // last, when the context, the guard and the strand already exist.
  Loop() : work_(io_.get_executor()), strand_(asio::make_strand(io_)), thread_([this] { io_.run(); }) {}
  // The stop makes run() return even if operations are still pending, and the join must come
  // before the members that the thread uses are destroyed.
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs the coroutine on the strand and gives its value (wrapped: a spawn's value must be
  // default-constructible, a Result is not).
  template <typename T>
  T run(asio::awaitable<T> a) {
    // The awaitable is a parameter and not a capture: the coroutine frame then owns it and does
    // not depend on the lambda object, which is gone once run() returns.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    // Blocks the calling thread until the coroutine ends and rethrows what it threw. Never call it
    // from the loop's own thread: that is the only one running the context, so the wait would not
    // end.
    return std::move(*asio::co_spawn(strand_, wrapped(std::move(a)), asio::use_future).get());
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Declared last, because members are initialised in declaration order and the thread uses io_ as
  // soon as it starts.
  std::thread thread_;
};

using Conn = std::unique_ptr<WsConnection>;

struct Device {
  std::string id;
  std::string token;
};

// Gives the two values the tests need: the id by which the server's calls find the device's
// sockets, and the token that the client presents.
Device seed_device(TestServer& server) {
  const auto user = server.add_account("ws@example.com", "pw", "WS");
  TestServer::DeviceSeed seed;
  seed.user_id = user;
  const auto t = server.add_device(seed);
  return {t.device_id, t.access_token};
}

// An address that does not parse gives its error here, before anything is run on the loop. The
// header value is put together directly, without bearer_authorization, which has its own test.
Result<Conn> connect(Loop& loop, const std::string& url, const std::string& token, WsSettings settings = {}) {
  auto parsed = parse_ws_url(url);
  if (!parsed.ok()) return std::move(parsed).error();
  return loop.run(WsConnection::connect(*parsed, "Bearer " + token, std::move(settings)));
}

// ---------------------------------------------------------------------------------------

TEST(LiveSessionUrl, RewritesSchemesAndAppendsThePath) {
  struct Case {
    const char* server;
    const char* expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
      {"https://quil.example", "wss://quil.example/v1/ws"},
      {"https://quil.example/", "wss://quil.example//v1/ws"},        // no slash trimmed
      {"HTTPS://quil.example", "HTTPS://quil.example/v1/ws"},        // capitals are not rewritten
      {"Http://quil.example", "Http://quil.example/v1/ws"},
      {"https://a.example/?next=http://b", "wss://a.example/?next=ws://b/v1/ws"},
      {"https://a/https://b", "wss://a/https://b/v1/ws"},           // only the first occurrence
      {"x-http://a", "x-ws://a/v1/ws"},                             // wherever it stands
      {"quil.example", "quil.example/v1/ws"},
      {"", "/v1/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_session_url(c.server), c.expected) << c.server;
}

TEST(ParseWsUrl, AcceptsWebSocketAddresses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // Without a port, ws takes 80 and wss takes 443. The brackets of an IPv6 address are not part of
  // the host. The target always starts with a slash, so "?x=1" becomes "/?x=1", and a space in it
  // is percent-encoded.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/v1/ws", false, "127.0.0.1", 8080, "/v1/ws"},
      {"wss://quil.example/v1/ws", true, "quil.example", 443, "/v1/ws"},
      {"ws://quil.example", false, "quil.example", 80, "/"},
      {"WSS://quil.example:8443//v1/ws", true, "quil.example", 8443, "//v1/ws"},
      {"ws://[::1]:9000/v1/ws", false, "::1", 9000, "/v1/ws"},
      {"ws://h?x=1", false, "h", 80, "/?x=1"},
      {"ws://h/a b", false, "h", 80, "/a%20b"},
  };
  for (const auto& c : cases) {
    auto r = parse_ws_url(c.url);
    // Must stay an ASSERT: the lines below read the parsed value, which a failed result does not
    // have.
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
  }
}

TEST(ParseWsUrl, RefusesWhatIsNotAWebSocketAddress) {
  // Ports 0 and 65536 lie just outside the valid range on either side. The row with CR LF matters
  // because such a host, written into the upgrade request, would start a header line of its own.
  const char* cases[] = {
      "HTTPS://quil.example/v1/ws",  // the capital scheme that the rewrite leaves alone
      "http://quil.example/v1/ws",   "quil.example/v1/ws",   "/v1/ws",
      "ws:///v1/ws",                 "ws://:80/v1/ws",       "ws://h:0/",
      "ws://h:65536/",               "ws://h:12a/",          "ws://h:/",
      "ws://[::1/",                  "ws://u:p@h/",          "ws://h/#frag",
      "ws://h\r\nX: y/",             "ws://h h/",
  };
  for (const char* url : cases) {
    auto r = parse_ws_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind(), ErrorKind::WebSocket) << url;
  }
}

TEST(BearerAuthorization, RefusesControlCharacters) {
  struct Case {
    std::string token;
    bool ok;
  };
  // Tab is the one control character that passes; bytes from 0x80 up pass too, while 0x7f does
  // not. The row with the zero byte gives its length, 3 + 1 + 4 = 8, since a plain literal would
  // end at the zero.
  const Case cases[] = {
      {"abc.def-ghi_jkl", true},
      {"with\ttab", true},
      {"", true},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"esc\x1b", false},
      {"high\x80\xff", true},
  };
  for (const auto& c : cases) {
    auto r = bearer_authorization(c.token);
    EXPECT_EQ(r.ok(), c.ok) << c.token;
    if (r.ok()) {
      EXPECT_EQ(*r, "Bearer " + c.token);
    } else {
      // The kind is Protocol here, whereas a bad address gives WebSocket. The exact text also
      // shows that the message does not repeat the token.
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(r.error().display(), "protocol error: invalid token header");
    }
  }
}

// ---------------------------------------------------------------------------------------

class WsClientTest : public ::testing::Test {
 protected:
  // The order of these three matters: dev is made from server, and members are destroyed in
  // reverse, so the loop's thread has ended before the server goes away.
  TestServer server;
  Device dev = seed_device(server);
  Loop loop;

  Conn open() {
    auto c = connect(loop, server.ws_url(), dev.token);
    EXPECT_TRUE(c.ok()) << c.error();
    // The client may finish its handshake before the server lists the socket. Without this wait a
    // push right after open() could find no socket.
    EXPECT_TRUE(server.wait_for_sockets(dev.id, 1, 2s));
    return std::move(*c);
  }
  WsEvent next(WsConnection& c) { return loop.run(c.next()); }
};

TEST_F(WsClientTest, SendsTheBearerTokenInTheUpgrade) {
  auto c = open();
  auto ups = server.requests_to("GET", "/v1/ws");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].header("authorization").value_or(""), "Bearer " + dev.token);
  EXPECT_EQ(server.upgrades_accepted(dev.id), 1u);
}

TEST_F(WsClientTest, TextFramesArriveInOrderAndSentTextReachesTheServer) {
  auto c = open();
  ASSERT_TRUE(server.push(dev.id, R"({"type":"presence"})"));
  ASSERT_TRUE(server.push(dev.id, "second"));
  // Both frames were pushed before the first next(), so this also covers frames that arrive while
  // nobody is waiting for them.
  auto a = next(*c);
  ASSERT_EQ(a.kind, WsEvent::Kind::Text);
  EXPECT_EQ(a.text, R"({"type":"presence"})");
  auto b = next(*c);
  ASSERT_EQ(b.kind, WsEvent::Kind::Text);
  EXPECT_EQ(b.text, "second");

  auto st = loop.run(c->send_text(R"({"type":"ping"})"));
  ASSERT_TRUE(st.ok()) << st.error();
  // Arrival is checked in what the server received, not by the status of the send alone.
  EXPECT_TRUE(server.wait_for_ws_message(dev.id, [](const std::string& m) { return m == R"({"type":"ping"})"; }, 2s));
}

// A coroutine, so that queued() is read on the strand where the connection's other calls run, and
// not from the test's thread at the same time.
asio::awaitable<std::size_t> queued_of(WsConnection& c) { co_return c.queued(); }

// Polls every 2 ms. At the deadline the condition is tried once more, so one that came true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A server that sends faster than the caller takes: the reader fills its queue and then stops
// reading, so the frames wait on the server's side, not in this client's memory; none is
// lost, and they still come in order.
TEST_F(WsClientTest, AFloodingServerCostsAtMostTheQueueLimit) {
  auto c = open();
  // Has to stay above kMaxQueuedWsEvents, or the queue would never fill and the wait below would
  // fail. Each frame is its index followed by 2000 bytes, so frame 299 has 2003.
  constexpr int kFrames = 300;
  const std::string pad(2000, 'x');
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(server.push(dev.id, std::to_string(i) + pad));
  ASSERT_TRUE(eventually([&] { return loop.run(queued_of(*c)) == kMaxQueuedWsEvents; }))
      << loop.run(queued_of(*c));
  // Used the other way round: it watches for the full 300 ms and passes only if the queue never
  // goes past the limit.
  EXPECT_FALSE(eventually([&] { return loop.run(queued_of(*c)) > kMaxQueuedWsEvents; }, 300ms))
      << "the reader goes on reading into a full queue";
  // Taking an event makes room and the reader goes on, so all 300 frames arrive although the queue
  // never holds more than its limit. The index at the front of each shows a lost or swapped frame.
  for (int i = 0; i < kFrames; ++i) {
    auto e = next(*c);
    ASSERT_EQ(e.kind, WsEvent::Kind::Text) << i;
    ASSERT_EQ(e.text, std::to_string(i) + pad);
    ASSERT_LE(loop.run(queued_of(*c)), kMaxQueuedWsEvents);
  }
}

// The largest message a server may send arrives; one byte more ends the connection.
TEST_F(WsClientTest, AMessageOverTheLimitEndsTheConnection) {
  auto c = open();
  // Exactly the limit, which is still allowed; the later push of one byte more is what fails.
  const std::string largest(kMaxWsMessage, 'a');
  ASSERT_TRUE(server.push(dev.id, largest));
  auto a = next(*c);
  ASSERT_EQ(a.kind, WsEvent::Kind::Text);
  EXPECT_EQ(a.text.size(), kMaxWsMessage);
  ASSERT_TRUE(server.push(dev.id, largest + "b"));
  auto b = next(*c);
  ASSERT_EQ(b.kind, WsEvent::Kind::Failed);
  ASSERT_TRUE(b.error.has_value());
  EXPECT_EQ(b.error->kind(), ErrorKind::WebSocket);
  EXPECT_EQ(b.error->display(), "WebSocket error: The WebSocket message exceeded the locally configured limit");
}

TEST_F(WsClientTest, CleanCloseIsClosedAndStaysSo) {
  auto c = open();
  server.close_sockets(dev.id);
  auto e = next(*c);
  EXPECT_EQ(e.kind, WsEvent::Kind::Closed);
  // The end is lasting: a further next() gives Closed again instead of waiting for a frame that
  // cannot come.
  EXPECT_EQ(next(*c).kind, WsEvent::Kind::Closed);
}

TEST_F(WsClientTest, DroppedConnectionIsAWebSocketFailure) {
  auto c = open();
  server.drop_sockets(dev.id);
  auto e = next(*c);
  ASSERT_EQ(e.kind, WsEvent::Kind::Failed);
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->kind(), ErrorKind::WebSocket);
  // A starts-with check: rfind from position 0 can match only there. The rest of the text is left
  // open, as it may differ between systems.
  EXPECT_EQ(e.error->display().rfind("WebSocket error: ", 0), 0u) << e.error->display();
}

TEST_F(WsClientTest, RefusedUpgradeIsAWebSocketError) {
  server.refuse_upgrades(401, R"({"error":"unauthorized","message":"no"})");
  auto c = connect(loop, server.ws_url(), dev.token);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::WebSocket);
  // The HTTP status has to show up in the message, so that a refusal by the server can be told
  // from a network failure.
  EXPECT_NE(c.error().display().find("401"), std::string::npos) << c.error().display();
}

TEST_F(WsClientTest, UnknownTokenIsRefused) {
  auto c = connect(loop, server.ws_url(), "not-a-token");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::WebSocket);
}

TEST_F(WsClientTest, WaitUntilGivesUpAtTheDeadlineAndWakesForAFrame) {
  auto c = open();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(c->wait_until(t0 + 50ms)));
  // Guards against a wait that returns false too early, which the result alone would not show.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(c->has_event());

  // Pushes from a second thread, as the test's own thread is blocked inside run() while the wait
  // is going on.
  std::thread pusher([&] {
    std::this_thread::sleep_for(30ms);
    server.push(dev.id, "wake");
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.run(c->wait_until(t1 + 5s)));
  // The deadline is 5 s away, so returning within 2 s shows that the frame ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  pusher.join();
  // wait_until only reports an event and leaves it queued; try_next takes it without waiting. The
  // lambda's captures stay valid because run() blocks until the coroutine is done, within the same
  // full expression as the temporary lambda.
  auto e = loop.run([&]() -> asio::awaitable<std::optional<WsEvent>> { co_return c->try_next(); }());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text, "wake");
}

TEST_F(WsClientTest, AWaitCanBeCancelledByARacingTimer) {
  using namespace asio::experimental::awaitable_operators;
  auto c = open();
  const auto t0 = std::chrono::steady_clock::now();
  // The || operator cancels the losing side and waits for it to finish. A wait that ignored
  // cancellation would hold this up for its whole 10 s, which the 2 s bound below would catch.
  // Index 1 is the right-hand operand, the timer.
  auto which = loop.run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (c->wait_until(std::chrono::steady_clock::now() + 10s) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The connection still works after the cancelled wait.
  ASSERT_TRUE(server.push(dev.id, "after"));
  EXPECT_EQ(next(*c).text, "after");
}

TEST_F(WsClientTest, DroppingTheConnectionClosesItOnTheServer) {
  auto c = open();
  c.reset();
  // The server learns of the close over the network, so its count is polled for up to 2 s rather
  // than read once.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (server.socket_count(dev.id) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.socket_count(dev.id), 0u);
}

TEST(WsClientTls, WssWithTheTestAuthority) {
  auto pki = quil::test::make_test_pki({"IP:127.0.0.1"});
  TestServer::Options o;
  o.tls_cert_pem = pki.cert_pem;
  o.tls_key_pem = pki.key_pem;
  TestServer server(o);
  auto dev = seed_device(server);
  Loop loop;
  // Makes sure the server really speaks TLS; otherwise the certificate checks below would prove
  // nothing.
  ASSERT_EQ(server.ws_url().rfind("wss://", 0), 0u);

  // The test authority is in no system store, so it has to be handed to the client. The last case
  // leaves it out and must fail.
  WsSettings trusted;
  trusted.extra_root_certificates = {pki.ca_pem};
  auto c = connect(loop, server.ws_url(), dev.token, trusted);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(server.wait_for_sockets(dev.id, 1, 2s));
  ASSERT_TRUE(server.push(dev.id, "over tls"));
  EXPECT_EQ(loop.run((*c)->next()).text, "over tls");

  // The certificate names 127.0.0.1 only: the same server under another name is refused.
  auto wrong = connect(loop, "wss://localhost:" + std::to_string(server.port()) + "/v1/ws", dev.token, trusted);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::WebSocket);

  auto untrusted = connect(loop, server.ws_url(), dev.token);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::WebSocket);
}

// A server of our own for what the test server does not do: binary frames, protocol pings,
// an upgrade that never gets an answer.
class RawServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reads back from the acceptor.
  RawServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~RawServer() {
    io_.stop();
    // Covers both a test that has already called join() and one that never started a thread;
    // joining in either case would throw.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/v1/ws"; }

  // Accepts one TCP connection and then does nothing with it.
  void silent() {
    // The accepted socket is a member, so the connection stays open after this function ends and
    // the client sees silence, not a close. The accept blocks, so a test that calls this must
    // connect once, or the destructor would wait for ever.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(held_, ec);
      io_.run();
    });
  }

  // Accepts one WebSocket: sends a binary frame, a ping (whose pong it records), then a text.
  void scripted() {
    thread_ = std::thread([this] {
      // An exception that left the thread function would terminate the whole test program. Caught
      // here, a failure shows up as a missing pong or an empty client text.
      try {
        websocket::stream<asio::ip::tcp::socket> ws(io_);
        acceptor_.accept(ws.next_layer());
        ws.accept();
        // Beast handles control frames only during a read, so this runs inside ws.read() below. It
        // has to be set before that read.
        ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
          if (kind == websocket::frame_type::pong) got_pong_ = true;
        });
        // Sets the type of the messages written from here on; ws.text(true) further down switches
        // back.
        ws.binary(true);
        ws.write(asio::buffer(std::string("\x01\x02\x03", 3)));
        ws.ping("hi");
        ws.text(true);
        ws.write(asio::buffer(std::string("after binary")));
        boost::beast::flat_buffer b;
        ws.read(b);  // the client's text, read with the pong before it
        client_text_ = boost::beast::buffers_to_string(b.data());
        ws.close(websocket::close_code::normal);
      } catch (const std::exception&) {
      }
    });
  }
  // Call it before client_text(): that string is a plain member written by the thread, and only
  // the join orders the write before the read.
  void join() { thread_.join(); }
  bool got_pong() const { return got_pong_; }
  const std::string& client_text() const { return client_text_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket held_{io_};
  std::thread thread_;
  // Atomic, because the server's thread sets it while the test's thread may read it.
  std::atomic<bool> got_pong_{false};
  std::string client_text_;
};

TEST(WsClientRaw, HandshakeWithoutAnswerTimesOut) {
  RawServer raw;
  raw.silent();
  Loop loop;
  WsSettings s;
  s.handshake_timeout = 100ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = connect(loop, raw.url(), "t", s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  // The kind is Protocol, unlike a refused connection, which gives WebSocket. The two bounds on
  // the time show that the configured 100 ms ended the attempt, neither sooner nor much later.
  EXPECT_EQ(c.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(c.error().display(), "protocol error: WebSocket connection timed out");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST(WsClientRaw, BinaryFramesAreDroppedAndPingsAnswered) {
  RawServer raw;
  raw.scripted();
  Loop loop;
  auto c = connect(loop, raw.url(), "t");
  ASSERT_TRUE(c.ok()) << c.error();
  // The binary frame was sent first, yet the first event is the text: the client skips it without
  // an event or an error.
  auto e = loop.run((*c)->next());
  ASSERT_EQ(e.kind, WsEvent::Kind::Text);
  EXPECT_EQ(e.text, "after binary");
  // The script blocks in its read until this text arrives; only then does it close, which gives
  // the Closed event below.
  ASSERT_TRUE(loop.run((*c)->send_text("done")).ok());
  EXPECT_EQ(loop.run((*c)->next()).kind, WsEvent::Kind::Closed);
  raw.join();
  EXPECT_TRUE(raw.got_pong());
  EXPECT_EQ(raw.client_text(), "done");
}

TEST(WsClientRaw, RefusedConnectionIsAWebSocketError) {
  std::uint16_t port;
  {
    // Takes a port from the system and frees it at the end of the block, so the connection below
    // goes to a port where this test no longer listens.
    RawServer closed;
    port = closed.port();
  }
  Loop loop;
  auto c = connect(loop, "ws://127.0.0.1:" + std::to_string(port) + "/v1/ws", "t");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::WebSocket);
}

}  // namespace
}  // namespace quil::api
