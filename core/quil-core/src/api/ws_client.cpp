/*
 * Opens a WebSocket over plain TCP or TLS and turns what it receives into a queue of events.
 * connect() races the handshake against a watchdog and, once the handshake has succeeded, spawns
 * read_frames(), which pushes events into the shared State. The caller takes them with try_next(),
 * wait_until() or next(). Two timers in State serve as wake-up signals: notify tells the caller
 * that an event came, space tells the reader that the queue has room. State is used without locks,
 * so the reader and its caller must run on the same strand.
 */
#include "api/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <algorithm>
#include <deque>

namespace quil::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// With this token an Asio operation hands its error back as the first element of a tuple instead
// of throwing, so every co_await that uses it has to look at the error or drop it knowingly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// True for an IPv4 or IPv6 address without brackets. The answer decides between the IP check and
// the name check of the certificate, and it validates bracketed hosts in parse_ws_url().
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A percent sign passes, so an escaped host is accepted and kept as written; nothing here decodes
// it. The colon is absent because it separates the port.
bool reg_name_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Only a first filter: letters beyond the hex digits and the percent sign get through for zone
// names such as "fe80::1%eth0", and is_ip_literal() then has the final word.
bool ipv6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.' || c == '%' || std::isalnum(c); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes that cannot stand in a request target as they are go out percent-encoded.
std::string encode_target(std::string_view t) {
  // "/a b" becomes "/a%20b": the space is 0x20, so its high half gives '2' and its low half '0'.
  // The percent sign is not escaped, so a target that is already encoded is not encoded twice.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

CoreError bad_url(std::string what) { return CoreError::websocket("invalid WebSocket address: " + std::move(what)); }

// One transport below the WebSocket layer: plain TCP or TLS over TCP.
struct Transport {
  virtual ~Transport() = default;
  virtual asio::awaitable<Status> handshake(const WsUrl& url, const std::string& authorization) = 0;
  // The next message (control frames are handled inside); `text` tells its kind.
  virtual asio::awaitable<error_code> read(beast::flat_buffer& buf, bool& text) = 0;
  // `data` is taken by reference and must stay alive until the write has ended; send_text() keeps
  // it in its own coroutine frame.
  virtual asio::awaitable<error_code> write_text(const std::string& data) = 0;
  // Messages longer than this end the read with an error.
  virtual void limit_messages(std::size_t max) = 0;
  // Closes the socket: every pending operation ends with an error.
  virtual void drop() = 0;
};

// The port is named only when it is not the scheme's default, and an IPv6 host gets its brackets
// back. Host "::1" with port 8080 gives "[::1]:8080"; "example.org" with TLS and port 443 stays
// "example.org".
std::string host_header(const WsUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if ((url.tls && url.port != 443) || (!url.tls && url.port != 80)) host += ":" + std::to_string(url.port);
  return host;
}

// One template serves both layers. Members of a class template are instantiated only when used, so
// each form compiles just the constructor that suits its NextLayer.
template <typename NextLayer>
struct TransportT final : Transport {
  // Plain.
  explicit TransportT(asio::any_io_executor ex) : resolver(ex), ws(ex) {}
  // TLS; the context lives as long as the stream.
  TransportT(asio::any_io_executor ex, std::unique_ptr<ssl::context> c)
      : ctx(std::move(c)), resolver(ex), ws(ex, *ctx) {}

  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  // Goes through resolution, TCP connect, TLS where it applies, and the HTTP upgrade, ending at
  // the first failure with a text that names the stage. It has no time limit of its own:
  // watchdog() calls drop() to end it.
  asio::awaitable<Status> handshake(const WsUrl& url, const std::string& authorization) override {
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    if (rec) co_return CoreError::websocket("failed to resolve " + url.host + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(socket(), endpoints, kTuple);
    (void)ep;
    if (cec) co_return CoreError::websocket("failed to connect: " + cec.message());
    // Turning off Nagle's algorithm lets small frames go out at once. It only affects delay, so a
    // failure to set it does not end the handshake.
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    // Must be `if constexpr`: a plain TCP socket has no SSL handle, so this block would not
    // compile for PlainTransport.
    if constexpr (kTls) {
      SSL* h = ws.next_layer().native_handle();
      // The expected identity has to be set before the TLS handshake, which is when the
      // certificate is checked. An address is matched against the certificate's IP entries and
      // gets no SNI, since SNI carries host names only.
      if (is_ip_literal(url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), url.host.c_str());
      } else {
        SSL_set_tlsext_host_name(h, url.host.c_str());
        SSL_set1_host(h, url.host.c_str());
      }
      ws.next_layer().set_verify_mode(ssl::verify_peer);
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (hec) {
        std::string text = "TLS handshake failed: " + hec.message();
        // The handshake error alone is often general; the verify result adds the reason, such as
        // an untrusted issuer, when the certificate check was what failed.
        const long vr = SSL_get_verify_result(h);
        if (vr != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
        co_return CoreError::websocket(std::move(text));
      }
    }
    // Beast runs no handshake or idle timer and sends no keep-alive pings with these values. The
    // handshake is bounded by watchdog(), and an open connection may stay silent for any length of
    // time.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    // The decorator edits the upgrade request just before it is sent, so it must be set before
    // async_handshake. It captures the header value by copy because the stream keeps the
    // decorator.
    ws.set_option(websocket::stream_base::decorator(
        [authorization](websocket::request_type& req) { req.set(beast::http::field::authorization, authorization); }));
    websocket::response_type res;
    auto [wec] = co_await ws.async_handshake(res, host_header(url), url.target, kTuple);
    if (wec) {
      // `res` still holds the server's answer when the upgrade is declined, so a 401 is reported
      // as "upgrade refused: HTTP 401" rather than by Beast's general message.
      if (wec == websocket::error::upgrade_declined && res.result_int() != 101)
        co_return CoreError::websocket("upgrade refused: HTTP " + std::to_string(res.result_int()));
      co_return CoreError::websocket("handshake failed: " + wec.message());
    }
    ws.text(true);
    // Beast calls this from within a read, before that read ends with error::closed. write_text()
    // can therefore tell a write cut off by the server's close from a real failure.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen = true;
    });
    co_return ok_status();
  }

  asio::awaitable<error_code> read(beast::flat_buffer& buf, bool& text) override {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    (void)n;
    // Tells the kind of the message just read; it means something only when `ec` is clear, so
    // read_frames() looks at the error first.
    text = ws.got_text();
    co_return ec;
  }

  asio::awaitable<error_code> write_text(const std::string& data) override {
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kTuple);
    (void)n;
    // The reader answers a close frame of the server at once, which aborts a write that was
    // waiting; the connection then ends cleanly (the reader reports it), not with an error.
    if (ec && close_seen) co_return error_code{};
    co_return ec;
  }

  void limit_messages(std::size_t max) override { ws.read_message_max(max); }

  // Cancelling the resolver covers a handshake that is still looking up the name, when there is no
  // open socket to close. Errors are ignored, so it may be called at any stage and more than once.
  void drop() override {
    resolver.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  // Declared before `ws` because members are initialised in declaration order and the TLS stream
  // is built from *ctx. Null for plain TCP.
  std::unique_ptr<ssl::context> ctx;
  bool close_seen = false;  // the server's close frame has arrived
  tcp::resolver resolver;
  websocket::stream<NextLayer> ws;
};

using PlainTransport = TransportT<tcp::socket>;
using TlsTransport = TransportT<ssl::stream<tcp::socket>>;

// Builds a fresh context for each TLS connection. Asio calls that throw are turned into a
// WebSocket error here, so connect() sees only a Result.
Result<std::unique_ptr<ssl::context>> make_tls_context(const WsSettings& settings) {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    for (const auto& pem : settings.extra_root_certificates) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (!bio) return CoreError::websocket("TLS configuration failed");
      bool any = false;
      // One text may hold several certificates, and the loop reads until no more can be parsed.
      // The store takes its own reference to each, so ours is freed at once. A text that yields
      // none fails the whole setup instead of being skipped.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        any = true;
      }
      BIO_free(bio);
      if (!any) return CoreError::websocket("TLS configuration failed: invalid root certificate");
    }
    return ctx;
  } catch (const std::exception&) {
    return CoreError::websocket("TLS configuration failed");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Addresses and header

std::string live_session_url(std::string_view server_url) {
  std::string s(server_url);
  if (auto p = s.find("https://"); p != std::string::npos) s.replace(p, 8, "wss://");
  if (auto p = s.find("http://"); p != std::string::npos) s.replace(p, 7, "ws://");
  s += "/v1/ws";
  return s;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad_url("no scheme");
  const std::string scheme = lower_ascii(url.substr(0, sep));
  WsUrl out;
  if (scheme == "ws") {
    out.tls = false;
  } else if (scheme == "wss") {
    out.tls = true;
  } else {
    return bad_url("URL scheme not supported");
  }
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (tail.find('#') != std::string_view::npos) return bad_url("URL contains a fragment");
  // Only the authority is searched, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return bad_url("user information is not supported");

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad_url("unterminated IPv6 address");
    std::string_view host = authority.substr(1, close - 1);
    for (unsigned char c : host)
      if (!ipv6_char(c)) return bad_url("invalid host");
    if (!is_ip_literal(std::string(host))) return bad_url("invalid IPv6 address");
    out.host = std::string(host);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_url("invalid host");
      port_text = after.substr(1);
      if (port_text.empty()) return bad_url("empty port");
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets is thus refused: "fe80::1"
    // leaves ":1" as the port text, which fails the digit test.
    const auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    for (unsigned char c : host)
      if (!reg_name_char(c)) return bad_url("invalid host");
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad_url("empty port");
    }
  }
  if (out.host.empty()) return bad_url("empty host");
  if (!port_text.empty()) {
    unsigned long port = 0;
    // At most five digits are let through, so the sum cannot overflow; 99999 is the largest value
    // to reach the range check below.
    if (port_text.size() > 5) return bad_url("invalid port");
    for (unsigned char c : port_text) {
      if (!std::isdigit(c)) return bad_url("invalid port");
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return bad_url("invalid port");
    out.port = static_cast<std::uint16_t>(port);
  } else {
    // Reached only when no colon was given, since a colon with nothing after it has already been
    // refused as "empty port".
    out.port = out.tls ? 443 : 80;
  }
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + encode_target(tail);
  } else {
    out.target = encode_target(tail);
  }
  return out;
}

// The scan covers the prefix too, which always passes. A token with a line break stops at the 0x0d
// or 0x0a byte, while bytes from 0x80 up are let through.
Result<std::string> bearer_authorization(std::string_view access_token) {
  std::string value = "Bearer ";
  value += access_token;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return CoreError::protocol("invalid token header");
  }
  return value;
}

// ---------------------------------------------------------------------------------------
// The connection

struct WsConnection::State {
  State(asio::any_io_executor e, std::size_t max_queued) : ex(e), notify(e), space(e), max_queued(max_queued) {}
  asio::any_io_executor ex;
  std::shared_ptr<Transport> transport;
  // Holds at most one Closed or Failed event, and that one is last: the reader returns right after
  // pushing it.
  std::deque<WsEvent> events;
  asio::steady_timer notify;  // a pending wait_until sleeps on it; a new event cancels it
  asio::steady_timer space;   // the reader sleeps on it while the queue is full; a take cancels it
  std::size_t max_queued;
  // Set once, by the destructor of WsConnection; it tells the reader to leave without pushing
  // anything more.
  bool stopped = false;

  void push(WsEvent e) {
    events.push_back(std::move(e));
    notify.cancel();
  }
};

namespace {

// The coroutine owns a share of State, so the transport and the timers outlive the WsConnection
// until this loop has returned.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection::State> s) {
  auto t = s->transport;
  beast::flat_buffer buf;
  for (;;) {
    // Beast appends to the buffer, so without this the next message would follow the bytes of the
    // last one.
    buf.clear();
    // Nothing more is read while the caller has a full queue to take.
    while (s->events.size() >= std::max<std::size_t>(1, s->max_queued) && !s->stopped) {
      // The expiry is never reached; only a cancel from try_next() or the destructor ends the
      // wait. The loop then checks the queue again. As all this runs on one strand, no cancel can
      // slip in between the check and the wait.
      s->space.expires_at(asio::steady_timer::time_point::max());
      auto [wec] = co_await s->space.async_wait(kTuple);
      (void)wec;
    }
    if (s->stopped) co_return;
    bool text = false;
    const error_code ec = co_await t->read(buf, text);
    // The destructor's drop() ends a pending read with an error. Nobody is left to take an event,
    // so it is not reported as Failed.
    if (s->stopped) co_return;
    if (ec == websocket::error::closed) {
      s->push(WsEvent{WsEvent::Kind::Closed, {}, std::nullopt});
      co_return;
    }
    if (ec) {
      s->push(WsEvent{WsEvent::Kind::Failed, {}, CoreError::websocket(ec.message())});
      co_return;
    }
    if (!text) continue;  // binary frames carry nothing for us
    s->push(WsEvent{WsEvent::Kind::Text, beast::buffers_to_string(buf.data()), std::nullopt});
  }
}

asio::awaitable<void> run_handshake(std::shared_ptr<Transport> t, const WsUrl& url, const std::string& authorization,
                                    std::optional<Status>& out, std::shared_ptr<bool> done) {
  // `out` refers to a local of connect(), which waits for both coroutines to end before it reads
  // it. `done` is set with no suspension in between, so the watchdog never drops a handshake that
  // has finished.
  out = co_await t->handshake(url, authorization);
  *done = true;
}

// Ends a handshake that takes too long, or whose owner gave up, by closing its socket:
// not every layer of the handshake honours cancellation by itself.
asio::awaitable<void> watchdog(std::shared_ptr<Transport> t, std::chrono::milliseconds limit,
                               std::shared_ptr<bool> done, std::shared_ptr<bool> timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // The wait ends in one of three ways. With `done` set the handshake is over and the socket stays
  // open; without an error the limit has passed; with an error and `done` unset the caller was
  // cancelled, so the socket is dropped but no time-out is recorded.
  auto [ec] = co_await timer.async_wait(kTuple);
  if (*done) co_return;
  if (!ec) *timed_out = true;
  t->drop();
}

bool is_end(const WsEvent& e) { return e.kind != WsEvent::Kind::Text; }

}  // namespace

WsConnection::WsConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}

WsConnection::~WsConnection() {
  if (!s_) return;
  // Runs on the connection's executor, as State may be touched only there, and holds its own share
  // because s_ is gone once the destructor returns. `stopped` is set first so that a reader woken
  // by the lines after it finds it set.
  asio::dispatch(s_->ex, [s = s_] {
    s->stopped = true;
    s->transport->drop();
    s->notify.cancel();
    s->space.cancel();
  });
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::connect(WsUrl url, std::string authorization,
                                                                            WsSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Transport> t;
  if (url.tls) {
    auto ctx = make_tls_context(settings);
    if (!ctx.ok()) co_return std::move(ctx).error();
    t = std::make_shared<TlsTransport>(ex, std::move(*ctx));
  } else {
    t = std::make_shared<PlainTransport>(ex);
  }
  auto done = std::make_shared<bool>(false);
  auto timed_out = std::make_shared<bool>(false);
  std::optional<Status> out;
  // The || operator cancels the side that is still running once the other completes, and resumes
  // only when both have ended. The references to `url`, `authorization` and `out` therefore stay
  // valid throughout.
  co_await (run_handshake(t, url, authorization, out, done) || watchdog(t, settings.handshake_timeout, done, timed_out));
  // Tested before `out`, because dropping the socket also makes the handshake fail, and that
  // secondary error would hide the time-out. `out` is empty when the handshake was cancelled
  // before it could give a status.
  if (*timed_out) co_return CoreError::protocol("WebSocket connection timed out");
  if (!out) co_return CoreError::websocket("handshake abandoned");
  if (!out->ok()) co_return std::move(*out).error();

  // Set before the reader is spawned so that the limit holds from the first message on.
  t->limit_messages(settings.max_message);
  auto s = std::make_shared<State>(ex, settings.max_queued);
  s->transport = std::move(t);
  asio::co_spawn(ex, read_frames(s), asio::detached);
  co_return std::make_unique<WsConnection>(std::move(s));
}

// The local share of State keeps the transport alive if the WsConnection is destroyed during the
// write. Beast allows one write at a time per stream, so a caller must await one send before
// starting the next; the reader may run alongside.
asio::awaitable<Status> WsConnection::send_text(std::string text) {
  auto s = s_;
  const error_code ec = co_await s->transport->write_text(text);
  if (ec) co_return CoreError::websocket(ec.message());
  co_return ok_status();
}

bool WsConnection::has_event() const { return !s_->events.empty(); }

std::size_t WsConnection::queued() const { return s_->events.size(); }

std::optional<WsEvent> WsConnection::try_next() {
  if (s_->events.empty()) return std::nullopt;
  // The end stays in the queue: every later call learns it again.
  if (is_end(s_->events.front())) return s_->events.front();
  WsEvent e = std::move(s_->events.front());
  s_->events.pop_front();
  // Needed even when the reader is not waiting, as nothing here tells whether it is; cancelling an
  // idle timer does nothing.
  s_->space.cancel();  // the reader may go on
  return e;
}

// An event that is already queued gives true even when the deadline lies in the past, because the
// queue is checked first.
asio::awaitable<bool> WsConnection::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto s = s_;
  while (s->events.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    s->notify.expires_at(deadline);
    auto [ec] = co_await s->notify.async_wait(kTuple);
    // A push and a cancelled caller both end the timer wait with operation_aborted. Only the
    // cancellation state tells them apart: a push goes round the loop and finds its event, a
    // cancellation throws.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (!ec) break;  // the deadline passed
  }
  // Looks at the queue once more, since an event may have been pushed just as the deadline ran
  // out.
  co_return !s->events.empty();
}

// After the connection has ended this returns at once with the same Closed or Failed event each
// time, because try_next() leaves it in the queue. A caller that loops must stop on it.
asio::awaitable<WsEvent> WsConnection::next() {
  for (;;) {
    if (auto e = try_next()) co_return std::move(*e);
    co_await wait_until(std::chrono::steady_clock::time_point::max());
  }
}

}  // namespace quil::api
