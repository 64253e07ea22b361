// One HTTP connection of the test server: requests read (large bodies straight into place),
// recorded, held back, cut or answered as the scripted faults say, handled, and answered;
// an upgrade to "/v1/ws" is handed to the WebSocket side.
#include "server/test_server_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace quil::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace server_detail;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bodies at least this long are read straight into their final place, in large reads.
constexpr std::size_t kDirectBodyMin = 256 * 1024;
constexpr std::size_t kBodyStep = 16u << 20;
// The request log keeps at most this many bytes of a body (and its full length).
constexpr std::size_t kRecordedBodyMax = 4u << 20;

// Lets one composed read or write move up to 4 MiB per system call instead of Asio's 64 KiB.
struct LargePieces {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : 4u << 20; }
};

}  // namespace

template <typename Stream>
asio::awaitable<bool> TestServer::Impl::write_answer(Stream& s, unsigned version, bool keep_alive, const Answer& a,
                                                     const std::optional<Fault>& f) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  res.keep_alive(keep_alive);
  if (a.blob) {
    res.content_length(a.blob->size());
    http::response_serializer<http::string_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(s, sr, kTuple);
    (void)hn;
    if (hec) co_return false;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(*a.blob), LargePieces{}, kTuple);
    (void)wn;
    co_return !wec;
  }
  if (!f || f->body_pieces <= 1 || a.body.empty()) {
    res.body() = a.body;
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(s, res, kTuple);
    (void)n;
    co_return !ec;
  }
  res.content_length(a.body.size());
  http::response_serializer<http::string_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(s, sr, kTuple);
  (void)hn;
  if (hec) co_return false;
  const std::size_t pieces = static_cast<std::size_t>(f->body_pieces);
  const std::size_t step = (a.body.size() + pieces - 1) / pieces;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t off = 0; off < a.body.size(); off += step) {
    if (off > 0) {
      timer.expires_after(f->piece_pause);
      co_await timer.async_wait(kTuple);
    }
    auto [wec, wn] =
        co_await asio::async_write(s, asio::buffer(a.body.data() + off, std::min(step, a.body.size() - off)), kTuple);
    (void)wn;
    if (wec) co_return false;
  }
  co_return true;
}

template asio::awaitable<bool> TestServer::Impl::write_answer(tcp::socket&, unsigned, bool, const Answer&,
                                                              const std::optional<Fault>&);
template asio::awaitable<bool> TestServer::Impl::write_answer(ssl::stream<tcp::socket>&, unsigned, bool, const Answer&,
                                                              const std::optional<Fault>&);

template <typename Stream>
asio::awaitable<void> TestServer::Impl::serve(Stream s) {
  std::uint64_t conn_no = 0;
  {
    std::lock_guard l(mu);
    conn_no = ++connections;
  }
  beast::flat_buffer buf;
  buf.reserve(64 * 1024);  // large bodies (relay blobs) in large reads, not 512-byte ones
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(s, buf, parser, kTuple);
    (void)n;
    if (ec) break;
    http::request<http::string_body> req;
    const auto length = parser.content_length();
    if (!parser.is_done() && !parser.chunked() && length && *length >= kDirectBodyMin) {
      // A large body (a relay blob) goes straight into its string: what the header read
      // already holds, then the rest in large reads, without the parser's 64 KiB steps.
      // The string grows in steps as the bytes come: sizing it whole up front would touch
      // every page of it before the first read.
      req = parser.release();
      std::string& body = req.body();
      const std::size_t total = static_cast<std::size_t>(*length);
      body.reserve(total);
      const std::size_t have = std::min(buf.size(), total);
      body.resize(have);
      asio::buffer_copy(asio::buffer(body.data(), have), buf.data());
      buf.consume(have);
      bool broken = false;
      while (body.size() < total) {
        const std::size_t at = body.size();
        body.resize(std::min(total, at + kBodyStep));
        auto [bec, bn] = co_await asio::async_read(s, asio::buffer(body.data() + at, body.size() - at), LargePieces{}, kTuple);
        (void)bn;
        if (bec) {
          broken = true;
          break;
        }
      }
      if (broken) break;
    } else {
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(s, buf, parser, kTuple);
        (void)bn;
        if (bec) break;
      }
      req = parser.release();
    }
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    r.body_size = r.body.size();
    r.connection = conn_no;
    {
      // The log keeps a bounded prefix of a huge body; the handling below gets all of it.
      RecordedRequest logged;
      logged.method = r.method;
      logged.target = r.target;
      logged.path = r.path;
      logged.query = r.query;
      logged.headers = r.headers;
      logged.body = r.body.substr(0, kRecordedBodyMax);
      logged.body_size = r.body_size;
      logged.connection = r.connection;
      std::lock_guard l(mu);
      requests.push_back(std::move(logged));
    }
    cv.notify_all();

    std::chrono::milliseconds answer_delay{0};
    {
      std::lock_guard l(mu);
      answer_delay = options.answer_delay;
    }
    if (answer_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(answer_delay);
      co_await timer.async_wait(kTuple);
    }
    auto fault = take_fault(r);
    if (fault && fault->delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(fault->delay);
      co_await timer.async_wait(kTuple);
    }
    if (fault && fault->cut) break;

    if (websocket::is_upgrade(req) && r.path == "/v1/ws" && !(fault && fault->status)) {
      auto task = serve_ws(std::move(s), std::move(req), r);
      co_await std::move(task);
      co_return;
    }

    Answer a;
    if (fault && fault->status)
      a = Answer{*fault->status, fault->body, fault->content_type};
    else
      a = handle(r);
    bool written = co_await write_answer(s, req.version(), req.keep_alive(), a, fault);
    if (!written) break;
    if (!req.keep_alive()) break;
  }
  error_code ignored;
  beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(s).close(ignored);
}

// Like every connection's coroutine, it holds no reference to the server: a frame left
// suspended at stop goes with the io_context, which the server owns, instead of keeping the
// server (and so that io_context) alive for ever.
asio::awaitable<void> TestServer::Impl::serve_tls(tcp::socket sock) {
  ssl::stream<tcp::socket> s(std::move(sock), *tls);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return;
  auto task = serve(std::move(s));
  co_await std::move(task);
}

asio::awaitable<void> TestServer::Impl::serve_connection(tcp::socket sock) {
  std::uint64_t id = 0;
  {
    std::lock_guard l(mu);
    id = ++connection_ids;
    open_connections[id] = sock.native_handle();
  }
  if (tls) {
    auto task = serve_tls(std::move(sock));
    co_await std::move(task);
  } else {
    auto task = serve(std::move(sock));
    co_await std::move(task);
  }
  std::lock_guard l(mu);
  open_connections.erase(id);
}

}  // namespace quil::test
