/*
 * Checks the HTTP layer from its text helpers up to real connections on the loopback address. The
 * first tests are tables for URL parsing, path encoding and UTF-8 repair; the others send requests
 * to an in-process server and compare what it logged with what the client returned. Where the peer
 * has to misbehave, by flooding the client or by staying silent in a TLS handshake, the test opens
 * its own sockets and runs them on a second thread. Several tests depend on whether a connection
 * returns to the idle pool, which happens only after its answer has been read to the end. Time-out
 * tests compare measured durations, so their numbers are chosen with a margin on either side.
 */
#include "api/http_client.hpp"

#include "api/run_async.hpp"
#include "server/test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace quil::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quil::test::Fault;
using quil::test::TestServer;

// Two arguments of the same type: connect first, then read. Swapping them compiles but turns the
// time-out tests around.
HttpSettings timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
  HttpSettings s;
  s.connect_timeout = connect;
  s.read_timeout = read;
  return s;
}

struct HttpClientTest : ::testing::Test {
  asio::io_context ioc;
  TestServer server;

  std::shared_ptr<HttpClient> client(HttpSettings s = {}) {
    auto c = HttpClient::create(std::move(s));
    // `EXPECT` and not `ASSERT`, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // Sends a request and reads the whole answer: (status, body) or the error.
  Result<std::pair<int, std::string>> fetch(std::shared_ptr<HttpClient> c, HttpRequest req) {
    // The lambda captures nothing and takes both values as parameters, so they live in the
    // coroutine frame and do not depend on the temporary closure.
    return test::run_async(ioc, [](std::shared_ptr<HttpClient> c, HttpRequest req)
                                    -> asio::awaitable<Result<std::pair<int, std::string>>> {
      auto res = co_await c->send(std::move(req));
      if (!res.ok()) co_return std::move(res).error();
      auto body = co_await res->read_all();
      if (!body.ok()) co_return std::move(body).error();
      co_return std::pair<int, std::string>(res->status(), std::move(body).value());
    }(std::move(c), std::move(req)));
  }
};

TEST(HttpUrl, ParsesTable) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/devices", true, false, "127.0.0.1", 8080, "/v1/devices"},
      {"https://example.com/v1/x?direction=incoming", true, true, "example.com", 443, "/v1/x?direction=incoming"},
      {"HTTP://Example.COM", true, false, "example.com", 80, "/"},
      {"http://[::1]:9/a", true, false, "::1", 9, "/a"},
      {"http://h/a b#frag", true, false, "h", 80, "/a%20b"},
      {"http://h?q=1", true, false, "h", 80, "/?q=1"},
      {"/v1/devices", false, false, "", 0, ""},
      {"ftp://h/", false, false, "", 0, ""},
      {"http:///v1", false, false, "", 0, ""},
      {"http://h:99999/", false, false, "", 0, ""},
      {"http://h:8x/", false, false, "", 0, ""},
      {"http://user@h/", false, false, "", 0, ""},
      {"http://h/a\r\nX-Injected: 1", false, false, "", 0, ""},
      {"http://h o/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_EQ(u.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(u.error().kind(), ErrorKind::Http);
      // A refused URL has no value, so the field checks below must not be reached.
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// Letters, digits and `-`, `_`, `.`, `~` stay as they are; other bytes become `%XX`, one by one,
// so a two-byte character gives two escapes. Dots are encoded only when they make up the whole
// segment, as `.` and `..` have a meaning in paths while `..%2Fadmin` has none.
TEST(HttpUrl, PathSegmentEncodingTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"d-1_a.b~c", "d-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"../admin", "..%2Fadmin"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"x?y#z", "x%3Fy%23z"},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

// Invalid bytes become U+FFFD, and the rows fix how many. A sequence that starts correctly but is
// cut short counts as one error, so `E2 82` gives one mark. In `ED A0 80` and `C0 AF` the second
// byte cannot follow the first, so each byte gets its own. The last row passes a length because a
// plain literal would end at its zero byte.
TEST(HttpUtf8, LossyDecodingTable) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},                       // truncated three-byte sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // euro sign
      {"\xED\xA0\x80", r + r + r},           // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                   // overlong
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

// This layer does not judge the status: 418 arrives as an ordinary answer, not as an error. The
// content length is worked out from the body, 12 bytes here, and no user agent is added to the
// headers given.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  server.add_fault(Fault::answer(418, "teapot"));
  auto c = client();
  HttpRequest req;
  req.method = Method::Patch;
  req.url = server.url() + "/v1/some/path?x=1";
  req.headers = {{"authorization", "Bearer abc"}, {"content-type", "application/json"}};
  req.body = R"({"name":"x"})";
  auto r = fetch(c, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first, 418);
  EXPECT_EQ(r->second, "teapot");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PATCH");
  EXPECT_EQ(got[0].target, "/v1/some/path?x=1");
  EXPECT_EQ(got[0].body, R"({"name":"x"})");
  EXPECT_EQ(got[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(got[0].header("content-length"), "12");
  EXPECT_FALSE(got[0].header("user-agent").has_value());
}

// A line break in a value would let it add a header of its own. The request is refused before
// anything is sent, which the empty request log shows.
TEST_F(HttpClientTest, RefusesHeaderValuesWithLineBreaks) {
  auto c = client();
  HttpRequest req;
  req.url = server.url() + "/v1/x";
  req.headers = {{"authorization", "Bearer a\r\nX-Evil: 1"}};
  auto r = fetch(c, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(server.requests().size(), 0u);
}

// `fetch` reads each answer to its end, which frees the connection for the next request. The
// requests carry no token, so the server answers 401; for this test only the connection numbers
// matter.
TEST_F(HttpClientTest, ReusesTheConnection) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = server.url() + "/v1/nothing";
    auto r = fetch(c, req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->first, 401);
  }
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(got[1].connection, got[2].connection);
  EXPECT_EQ(c->idle_connections(), 1u);
}

TEST_F(HttpClientTest, AnswerDroppedUnreadClosesItsConnection) {
  server.add_fault(Fault::answer(200, std::string(200000, 'x')));
  auto c = client();
  // The answer goes out of scope when the coroutine returns, with most of its 200000 bytes unread.
  // Those bytes would be taken for the start of the next answer if the connection were reused, so
  // it has to be closed instead of pooled.
  auto first = test::run_async(ioc, [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<int> {
    HttpRequest req;
    req.url = url;
    auto res = co_await c->send(std::move(req));
    co_return res.ok() ? res->status() : -1;
  }(c, server.url() + "/v1/a"));
  EXPECT_EQ(first, 200);
  EXPECT_EQ(c->idle_connections(), 0u);
  HttpRequest req;
  req.url = server.url() + "/v1/b";
  auto r = fetch(c, req);
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].connection, got[1].connection);
}

TEST_F(HttpClientTest, ConnectionClosedByServerIsNotReused) {
  auto c = client();
  HttpRequest req;
  req.url = server.url() + "/v1/a";
  // The first request is there to leave one idle connection behind.
  ASSERT_TRUE(fetch(c, req).ok());
  ASSERT_EQ(c->idle_connections(), 1u);
  // The next request is cut without an answer: an Http error, and nothing goes back to the pool.
  server.add_fault(Fault::cut_off());
  auto r = fetch(c, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(c->idle_connections(), 0u);
  // The cut-off applies to one request only, and the client recovers from it by opening a new
  // connection.
  auto again = fetch(c, req);
  ASSERT_TRUE(again.ok()) << again.error();
}

// A body source that yields `pieces` pieces of `size` bytes, sleeping `pause` before each.
BodySource slow_source(int pieces, std::size_t size, std::chrono::milliseconds pause) {
  // The counters sit behind shared pointers, so copies of the source go on from one common
  // position. It also lets a lambda that is not `mutable` change them, since only the pointers are
  // const.
  auto left = std::make_shared<int>(pieces);
  auto n = std::make_shared<int>(0);
  return [=]() -> asio::awaitable<Result<std::optional<std::string>>> {
    // The end mark comes at once, without a pause, so `pieces` times `pause` is the whole delay.
    if (*left == 0) co_return std::optional<std::string>();
    --*left;
    // The timer waits on the coroutine's own executor, so the thread stays free for the connection
    // while the source pauses.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(pause);
    co_await t.async_wait(asio::use_awaitable);
    // Each piece is filled with the next letter, from `a` to `z` and then `a` again, so a test can
    // tell from the received body whether pieces were lost or swapped.
    co_return std::optional<std::string>(std::string(size, static_cast<char>('a' + (*n)++ % 26)));
  };
}

// Three pieces of 70000 bytes make up the announced 210000. The request goes out with that length,
// and the letters prove that the pieces arrived in order.
TEST_F(HttpClientTest, StreamedBodyIsSentWithItsContentLength) {
  auto c = client();
  HttpRequest req;
  req.method = Method::Put;
  req.url = server.url() + "/v1/blob";
  req.headers = {{"content-type", "application/octet-stream"}};
  req.body_stream = slow_source(3, 70000, 0ms);
  req.content_length = 210000;
  auto r = fetch(c, req);
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("content-length"), "210000");
  EXPECT_EQ(got[0].body, std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c'));
}

// The source yields 200 bytes in total. With 150 announced it gives too much, with 250 it ends too
// early. Both must fail, since the server would otherwise take the surplus for another request or
// wait for bytes that never come.
TEST_F(HttpClientTest, StreamedBodyOfTheWrongLengthFails) {
  struct Case {
    int pieces;
    std::uint64_t announced;
  };
  for (const auto& cs : {Case{2, 150}, Case{2, 250}}) {
    auto c = client();
    HttpRequest req;
    req.method = Method::Put;
    req.url = server.url() + "/v1/blob";
    req.body_stream = slow_source(cs.pieces, 100, 0ms);
    req.content_length = cs.announced;
    auto r = fetch(c, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  }
}

// An error from the source is reported as an `Http` error of the request and not under its own
// `Io` kind. The text of the cause has to survive in the message.
TEST_F(HttpClientTest, StreamedBodyErrorEndsTheRequest) {
  auto c = client();
  HttpRequest req;
  req.method = Method::Put;
  req.url = server.url() + "/v1/blob";
  req.content_length = 100;
  req.body_stream = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return CoreError::io(std::make_error_code(std::errc::io_error), "file grew while being sent");
  };
  auto r = fetch(c, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_NE(r.error().display().find("file grew while being sent"), std::string::npos);
}

// The read time-out starts when the body has been sent: an upload that takes longer than
// the read time-out still succeeds.
TEST_F(HttpClientTest, SlowUploadLongerThanTheReadTimeoutSucceeds) {
  auto c = client(timeouts(10s, 150ms));
  HttpRequest req;
  req.method = Method::Put;
  req.url = server.url() + "/v1/blob";
  req.body_stream = slow_source(6, 1000, 60ms);  // about 360 ms of sending
  req.content_length = 6000;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, req);
  ASSERT_TRUE(r.ok()) << r.error();
  // Proves that sending took longer than the 150 ms read time-out, without which the success above
  // would show nothing. The bound of 300 ms leaves some room below the nominal 360.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(server.requests().at(0).body.size(), 6000u);
}

// The limit is 120 ms: an answer after 20 ms passes and one after 300 ms fails.
TEST_F(HttpClientTest, ReadTimeoutOnTheAnswerHead) {
  struct Case {
    std::chrono::milliseconds delay;
    bool ok;
  };
  for (const auto& cs : {Case{300ms, false}, Case{20ms, true}}) {
    server.add_fault(Fault::answer(200, "late").after(cs.delay));
    auto c = client(timeouts(10s, 120ms));
    HttpRequest req;
    req.url = server.url() + "/v1/slow";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(c, req);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.ok(), cs.ok) << cs.delay.count();
    if (!cs.ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Http);
      EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error();
      // 280 ms is less than the server's delay of 300, so the client gave up by itself and did not
      // wait for the late answer.
      EXPECT_LT(took, 280ms);
    } else {
      EXPECT_EQ(r->second, "late");
    }
  }
}

// Each wait for body data has its own time-out: pauses shorter than it pass even when the
// whole body takes longer; one pause longer than it fails the read.
TEST_F(HttpClientTest, ReadTimeoutRestartsWithEachPieceOfTheBody) {
  struct Case {
    std::chrono::milliseconds pause;
    bool ok;
  };
  const std::string body(4000, 'z');
  // Five pieces 50 ms apart need about 200 ms, more than the 120 ms limit, yet no single wait
  // exceeds it. A pause of 300 ms does, and fails the read.
  for (const auto& cs : {Case{50ms, true}, Case{300ms, false}}) {
    server.add_fault(Fault::answer(200, body).in_pieces(5, cs.pause));
    auto c = client(timeouts(10s, 120ms));
    HttpRequest req;
    req.url = server.url() + "/v1/pieces";
    auto r = fetch(c, req);
    ASSERT_EQ(r.ok(), cs.ok) << cs.pause.count();
    if (cs.ok)
      EXPECT_EQ(r->second, body);
    else
      EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  }
}

// Reads with `read_some` in place of `read_all`. No piece is empty or larger than 64 KiB, so
// 300000 bytes need at least five. Reading to the end returns the connection to the pool.
TEST_F(HttpClientTest, BodyReadInPieces) {
  const std::string body(300000, 'q');
  server.add_fault(Fault::answer(200, body).in_pieces(3, 5ms));
  auto c = client();
  auto pieces = test::run_async(ioc, [](std::shared_ptr<HttpClient> c, std::string url)
                                         -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    HttpRequest req;
    req.url = url;
    auto res = co_await c->send(std::move(req));
    if (!res.ok()) co_return sizes;
    for (;;) {
      auto p = co_await res->read_some();
      // Stops at the end of the body and also on an error. An error would show afterwards as a
      // total that is too small.
      if (!p.ok() || !p.value()) break;
      sizes.push_back(p.value()->size());
    }
    co_return sizes;
  }(c, server.url() + "/v1/pieces"));
  std::size_t total = 0;
  for (auto s : pieces) {
    EXPECT_GT(s, 0u);
    EXPECT_LE(s, 64u * 1024);
    total += s;
  }
  EXPECT_EQ(total, body.size());
  EXPECT_GE(pieces.size(), 5u);
  EXPECT_EQ(c->idle_connections(), 1u);
}

// A peer of the test's own on 127.0.0.1 that answers one request with `head` and then sends
// body bytes in 64 KiB writes until it has sent `up_to` of them or the client goes; it counts
// what it managed to send.
class FloodingPeer {
 public:
  // Port 0 lets the system choose a free one. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread gets as far as `accept`.
  FloodingPeer(std::string head, bool chunked, std::size_t up_to)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, head = std::move(head), chunked, up_to] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request head, since an answer should not come
      // before the request. A body would be ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      asio::write(s, asio::buffer(head), ec);
      const std::string piece(64 * 1024, 'z');
      char size_line[32];
      // A chunk begins with its size in hexadecimal: 64 KiB is written as `10000`.
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      // Once the client has closed the connection a write fails and ends the loop. No closing
      // chunk is sent, so a chunked body never reaches a regular end.
      while (!ec && sent_ < up_to) {
        if (chunked) asio::write(s, asio::buffer(std::string(size_line)), ec);
        if (!ec) asio::write(s, asio::buffer(piece), ec);
        if (!ec && chunked) asio::write(s, asio::buffer(std::string("\r\n")), ec);
        if (!ec) sent_ += piece.size();
      }
    });
  }
  ~FloodingPeer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Waits for the sending thread, which ends when the client has gone or everything has been
    // sent. A client that stays connected without reading would keep a write blocked, so it has to
    // be destroyed before the peer.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }
  std::size_t sent() const { return sent_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Written by the peer's thread while the test's thread may read it.
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// An answer body longer than the reader's limit is an error as soon as the limit is passed,
// whether it is chunked (read until then, never further) or announced by its length (refused
// before any of it is read); the client never holds more than the limit.
TEST_F(HttpClientTest, AnswerBodiesStopAtTheReadersLimit) {
  // The limit is 1 MiB and the peer is ready to send 256, so the error has to come long before the
  // body could end.
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kFlood = 256u << 20;
  const struct {
    const char* name;
    std::string head;
    bool chunked;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", true},
      {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kFlood) + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so that the test decides when the peer is destroyed, after the client
    // and within the same round.
    std::optional<FloodingPeer> peer;
    peer.emplace(c.head, c.chunked, kFlood);
    auto http = client();
    auto got = test::run_async(ioc, [](std::shared_ptr<HttpClient> http, std::string url)
                                         -> asio::awaitable<Result<std::string>> {
      HttpRequest req;
      req.url = url;
      auto res = co_await http->send(std::move(req));
      if (!res.ok()) co_return std::move(res).error();
      auto body = co_await res->read_all(kLimit);
      co_return body;
    }(http, peer->url()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Http);
    EXPECT_EQ(got.error().display(), "HTTP error: error decoding response body: answer body larger than " +
                                         std::to_string(kLimit) + " bytes");
    // The rest of the body is still on its way, so the connection must not be offered for reuse.
    EXPECT_EQ(http->idle_connections(), 0u);
    http.reset();
    peer.reset();  // the client has gone: the peer's writes fail
  }
}

// read_prefix keeps the first bytes of an answer of any length and reads no further.
TEST_F(HttpClientTest, ReadPrefixKeepsOnlyTheStart) {
  // The peer is declared before the client, so the client is destroyed first and the peer's
  // blocked writes can fail. The wanted 5000 bytes all lie within the first chunk of 64 KiB, and
  // stopping there is a success, not an error.
  FloodingPeer peer("HTTP/1.1 500 Internal Server Error\r\ntransfer-encoding: chunked\r\n\r\n", true, 256u << 20);
  auto http = client();
  auto got = test::run_async(ioc, [](std::shared_ptr<HttpClient> http, std::string url)
                                       -> asio::awaitable<Result<std::string>> {
    HttpRequest req;
    req.url = url;
    auto res = co_await http->send(std::move(req));
    if (!res.ok()) co_return std::move(res).error();
    auto body = co_await res->read_prefix(5000);
    co_return body;
  }(http, peer.url()));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, std::string(5000, 'z'));
}

// A peer that accepts TCP but never completes the TLS handshake: the connect time-out, which
// includes the handshake, ends the request.
TEST_F(HttpClientTest, ConnectTimeoutIncludesTheTlsHandshake) {
  asio::io_context silent_ctx;
  asio::ip::tcp::acceptor silent(silent_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open without a word. If it were closed, the handshake would fail
  // at once and the time-out would not be tested.
  asio::ip::tcp::socket held(silent_ctx);
  silent.async_accept(held, [](boost::system::error_code) {});
  std::thread t([&] { silent_ctx.run(); });
  // The read time-out of 60 s is far out of reach, so only the connect time-out can end this
  // request.
  auto c = client(timeouts(150ms, 60s));
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/x";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, req);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error();
  // The lower bound shows that the client waited for its limit and did not fail early for some
  // other reason; 10 ms are allowed for timer rounding.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1000ms);
  silent_ctx.stop();
  t.join();
}

TEST_F(HttpClientTest, RefusedConnectionIsAnHttpError) {
  asio::io_context other;
  asio::ip::tcp::acceptor a(other, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  // Binding and closing yields a port number on which nothing listens any more, so the connection
  // attempt is turned down.
  a.close();
  auto c = client();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
  auto r = fetch(c, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

// `sans` are the names in the server certificate, `host` is the name the client dials, and
// `trust_ca` says whether the client knows the issuing authority. Success needs both a matching
// name and a known authority.
struct HttpsCase {
  std::vector<std::string> sans;
  const char* host;
  bool trust_ca;
  bool ok;
};

TEST(HttpsTest, CertificateIsVerifiedAgainstTheRootsAndTheHostName) {
  const HttpsCase cases[] = {
      {{"DNS:localhost", "IP:127.0.0.1"}, "localhost", true, true},
      {{"DNS:localhost", "IP:127.0.0.1"}, "127.0.0.1", true, true},
      {{"DNS:localhost"}, "127.0.0.1", true, false},        // IP not in the certificate
      {{"DNS:wrong.example"}, "localhost", true, false},    // wrong host name
      {{"DNS:localhost", "IP:127.0.0.1"}, "localhost", false, false},  // unknown authority
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.host) + " " + cs.sans[0]);
    auto pki = test::make_test_pki(cs.sans);
    TestServer::Options opts;
    opts.tls_cert_pem = pki.cert_pem;
    opts.tls_key_pem = pki.key_pem;
    TestServer server(opts);
    server.add_fault(Fault::answer(200, "secure"));
    asio::io_context ioc;
    HttpSettings settings;
    if (cs.trust_ca) settings.extra_root_certificates.push_back(pki.ca_pem);
    auto c = HttpClient::create(settings);
    ASSERT_TRUE(c.ok());
    auto r = test::run_async(ioc, [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<std::string>> {
      HttpRequest req;
      req.url = url;
      auto res = co_await c->send(std::move(req));
      if (!res.ok()) co_return std::move(res).error();
      co_return co_await res->read_all();
    }(c.value(), server.url_with_host(cs.host) + "/v1/x"));
    ASSERT_EQ(r.ok(), cs.ok) << (r.ok() ? std::string("ok") : r.error().display());
    if (cs.ok) {
      EXPECT_EQ(r.value(), "secure");
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Http);
      // Verification fails during the handshake, before the request is written, so the server logs
      // none.
      EXPECT_EQ(server.requests().size(), 0u);
    }
  }
}

// An extra root that cannot be read is reported when the client is created, not at the first
// connection, where it would look like an untrusted server.
TEST(HttpsTest, InvalidExtraRootIsRefused) {
  HttpSettings s;
  s.extra_root_certificates = {"not a certificate"};
  auto c = HttpClient::create(s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::Http);
}

}  // namespace
}  // namespace quil::api
