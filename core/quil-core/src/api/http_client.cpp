/*
 * Sends HTTP/1.1 requests over plain or TLS connections and hands the answer back as a head plus a
 * body that is read in pieces. HttpClient::send parses the address, takes an idle connection from
 * the pool or makes a new one, and runs exchange on that connection's strand, which connects if
 * needed, writes the request and reads the head. The HttpResponse then owns the connection through
 * its State, and read_some pulls the body from it, with read_all and read_prefix built on top.
 * Once the body has been read to its end, State::finish puts a reusable connection back in the
 * pool. Timeouts and cancellation both work by closing the socket, so a connection they hit cannot
 * be used again.
 */
#include "api/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <cerrno>
#include <cstdio>

#include <map>
#include <mutex>

namespace quil::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token a co_await yields the error code as the first tuple element instead of throwing,
// so each step can disarm the watchdog and choose its own message.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Counted per pool key, that is per event loop, scheme, host and port. A connection that comes
// back to a full list is dropped.
constexpr std::size_t kMaxIdlePerKey = 8;
constexpr std::size_t kReadPiece = 64 * 1024;
// A body with a content-length is read straight from the socket, up to this much per read,
// into a stash that the following read_some calls hand out in kReadPiece pieces without
// going through the connection's strand: each socket read costs two executor hops (to the
// strand and back), so large reads keep a bulk download from spending its time in wake-ups.
constexpr std::size_t kDirectRead = 1024 * 1024;

// Lets one composed write move up to 4 MiB per system call instead of Asio's 64 KiB.
struct LargePieces {
  // The return value is the most bytes Asio may move in the next step of the write. Zero after an
  // error ends the write.
  std::size_t operator()(const error_code& ec, std::size_t) const { return ec ? 0 : 4u << 20; }
};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Writes the two hex digits in upper case, high half first: the byte 0x2F becomes %2F.
void append_pct(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Folds ASCII letters only and does not depend on the locale; bytes of 0x80 and above pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Guards header names and values: a CR or LF inside one would end the line early and let the rest
// be taken for another header.
bool has_line_break_or_nul(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return true;
  return false;
}

http::verb to_verb(Method m) {
  switch (m) {
    case Method::Get: return http::verb::get;
    case Method::Post: return http::verb::post;
    case Method::Put: return http::verb::put;
    case Method::Patch: return http::verb::patch;
    case Method::Delete: return http::verb::delete_;
  }
  return http::verb::get;
}

// Accepts IPv4 and IPv6 text without brackets, the form in which parse_url stores a host.
// open_connection uses the answer to choose how the certificate is matched.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// Encodes everything outside the unreserved set, slashes included, so the text stays one segment:
// "a/b c" becomes "a%2Fb%20c". A percent sign is encoded as well, so text that is already encoded
// gets encoded twice.
std::string encode_path_segment(std::string_view text) {
  // Dots are unreserved and would pass through the loop below, but a segment of just "." or ".."
  // has a meaning of its own in a path, so these two are spelled out.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c))
      out += static_cast<char>(c);
    else
      append_pct(out, c);
  }
  return out;
}

// Copies valid UTF-8 through and puts U+FFFD in place of each malformed stretch. Every round of
// the loop moves forward by at least one byte, so it ends on any input.
std::string lossy_utf8(std::string_view bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The first byte fixes the length and the range allowed for the second byte; later bytes use
    // the full 80 to BF. The narrower ranges shut out overlong forms (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      // Reached by a stray continuation byte and by C0, C1 and F5 to FF, which cannot start a
      // sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete one is replaced by one U+FFFD.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      const unsigned char lo_k = (k == 1) ? lo : 0x80;
      const unsigned char hi_k = (k == 1) ? hi : 0xBF;
      if (j >= n || b[j] < lo_k || b[j] > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Resume at the byte that did not fit, since it may start a character itself. For E2 82 41,
      // the 82 fits and the 41 does not, so the output is one U+FFFD followed by "A".
      i = j;
    }
  }
  return out;
}

Result<Url> parse_url(std::string_view text) {
  auto bad = [&](const char* why) {
    return CoreError::http(std::string("invalid URL: ") + why);
  };
  Url u;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("relative URL without a base");
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme == "http") {
    u.tls = false, u.port = 80;
  } else if (scheme == "https") {
    u.tls = true, u.port = 443;
  } else {
    return bad("unsupported scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these three characters, so an at sign or a colon further
  // on, in the path or query, is not mistaken for credentials or a port.
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return bad("credentials in URL are not supported");
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("invalid IPv6 address");
    // The host is kept without its brackets, as the resolver and the certificate check need it;
    // write_request puts them back for the Host header.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port number");
      port = after.substr(1);
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return bad("invalid IPv6 address");
  } else {
    // An IPv6 address without brackets is refused here: "::1" splits into the host ":" and the
    // port "1", and a colon is not among the allowed host characters.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (unsigned char c : host) {
      if (!(is_unreserved(c) || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
            c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '='))
        return bad("invalid domain character");
    }
  }
  if (host.empty()) return bad("empty host");
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("invalid port number");
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so v stays small and cannot overflow however long the digit
      // string is.
      if (v > 65535) return bad("invalid port number");
    }
    u.port = static_cast<std::uint16_t>(v);
  }
  // Lower case makes addresses that differ only in the case of the host share one pool key.
  u.host = lower(host);
  // The target: path and query, fragment dropped. Characters that may not stand in a request
  // line are percent-encoded; control characters refuse the address.
  const auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target;
  // Covers both an address that ends at the host and one whose query follows the host directly:
  // "?q=1" becomes "/?q=1".
  if (tail.empty() || tail.front() != '/') target = "/";
  for (unsigned char c : tail) {
    if (c < 0x20 || c == 0x7f) return bad("control character in URL");
    // The percent sign is not in this list, so escapes already present in the address are sent as
    // they are.
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
        c == '|' || c == '\\' || c == '^')
      append_pct(target, c);
    else
      target += static_cast<char>(c);
  }
  u.target = std::move(target);
  return u;
}

// ---------------------------------------------------------------------------------------
// Connections

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One connection with everything a pending operation on it needs. The sockets, resolver and timer
// all run on the strand, and arm, disarm and abort touch them without a lock, so call those from
// the strand only. It must be owned by a shared_ptr, because arm uses weak_from_this.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Strand s, std::string k, bool use_tls, ssl::context* ctx)
      : strand(s), key(std::move(k)), plain(s), timer(s) {
    if (use_tls) tls = std::make_unique<ssl::stream<tcp::socket>>(s, *ctx);
  }

  Strand strand;
  std::string key;
  tcp::socket plain;
  // Set only for https, where it owns the socket in use and plain stays unopened. Go through
  // socket() to reach the right one.
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  // Holds a value only while a name lookup is pending, so that the watchdog and abort can cancel
  // it.
  std::optional<tcp::resolver> resolver;
  // Bytes received but not parsed yet. Reading the head may also bring in the start of the body,
  // so body reads must empty this before they turn to the socket.
  beast::flat_buffer buffer;
  asio::steady_timer timer;
  // Raised by arm, disarm and abort, so that a watchdog set earlier can tell that it is out of
  // date.
  std::uint64_t generation = 0;
  // Tells a timeout from other failures after the socket was closed. disarm leaves it as it is, so
  // callers can disarm first and check it afterwards; the next arm clears it.
  bool timed_out = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

  // The watchdog: when it fires, the pending operation is aborted by closing the socket; the
  // connection is dead from then on.
  void arm(std::chrono::milliseconds d) {
    const auto gen = ++generation;
    timed_out = false;
    timer.expires_after(d);
    // The weak pointer keeps a waiting timer from holding the connection alive. Cancelling a timer
    // does not recall a handler that is already queued with success, so the generation is compared
    // too; without that, a late watchdog could close the socket under the next operation.
    timer.async_wait([w = weak_from_this(), gen](error_code ec) {
      if (ec) return;
      auto c = w.lock();
      if (!c || c->generation != gen) return;
      c->timed_out = true;
      if (c->resolver) c->resolver->cancel();
      error_code ignored;
      c->socket().close(ignored);
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }

  // The caller gave up: the pending operation ends with an error and the connection is dead.
  void abort() {
    // Raising the generation first stops a queued watchdog from setting timed_out, so giving up is
    // not reported as a timeout.
    ++generation;
    timer.cancel();
    if (resolver) resolver->cancel();
    error_code ignored;
    socket().close(ignored);
  }

  // Whether an idle pooled connection still looks usable: no data waiting, not closed.
  bool looks_alive() {
    // An idle HTTP/1.1 connection should have nothing to read. The peek takes no data and does not
    // block: "would block" is the good case, 0 means the peer closed, and a waiting byte would be
    // taken for the start of the next answer. For TLS this looks at the raw socket beneath the
    // encryption.
    auto& s = socket();
    if (!s.is_open()) return false;
    char b;
    const auto r = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return false;  // closed by the peer, or unexpected data
  }
};

std::string describe(const error_code& ec) { return ec.message(); }

// Runs a task on the connection's strand and waits for it. The caller's cancellation does not
// travel through co_spawn (Asio 1.81 hands a cancellation across executors to a signal that the
// finished operation may already have freed): it aborts the connection from its strand, and
// the caller then sees operation_aborted as before.
template <typename T>
asio::awaitable<T> run_on_strand(std::shared_ptr<Connection> conn, asio::awaitable<T> task) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    // The handler may run outside the strand, so it only posts the abort there. The weak pointer
    // makes a late cancellation harmless once the connection is gone.
    slot.assign([w = std::weak_ptr<Connection>(conn), strand = conn->strand](asio::cancellation_type) {
      asio::post(strand, [w] {
        if (auto c = w.lock()) c->abort();
      });
    });
  }
  auto strand = conn->strand;
  // From here on the task must hold its own reference to the connection, as both coroutines passed
  // to this function do through their conn parameter.
  conn.reset();
  auto r = co_await asio::co_spawn(strand, std::move(task),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // The handler is removed once the task is over, so that a later cancellation does not abort a
  // connection that may already be back in the pool.
  if (slot.is_connected()) slot.clear();
  // An aborted operation comes back from the task as an ordinary error result, because the I/O
  // here does not throw. This check turns it into the exception a cancelled caller expects, and it
  // drops even a result that was completed just before.
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return r;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpSettings settings;
  std::unique_ptr<ssl::context> tls_ctx;
  // Guards idle, which requests running on different threads may reach at the same time.
  mutable std::mutex mu;
  // Connections with no request in progress. A connection is taken out of its list while in use,
  // so two requests do not share one.
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;

  // Takes the most recently returned connection first and discards those that no longer look alive
  // on the way. Null means that the caller has to open a new one.
  std::shared_ptr<Connection> checkout(const std::string& key) {
    std::lock_guard l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (c->looks_alive()) return c;
    }
    return nullptr;
  }

  void give_back(std::shared_ptr<Connection> c) {
    std::lock_guard l(mu);
    auto& v = idle[c->key];
    if (v.size() < kMaxIdlePerKey) v.push_back(std::move(c));
  }
};

// What a response needs after its head was read. It shares ownership of the connection until
// finish() and holds the client weakly, so an unread response does not keep the client alive.
struct HttpResponse::State {
  std::shared_ptr<Connection> conn;
  std::weak_ptr<HttpClient::Impl> client;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  std::chrono::milliseconds read_timeout{};
  // False after a failed body read, which leaves the stream at an unknown position.
  bool reusable = false;
  bool finished = false;
  // Body bytes still to come when the body is read past the parser (a content-length body).
  std::optional<std::uint64_t> direct_left;
  // Body bytes read from the socket but not handed out yet: stash[stash_at, stash_end).
  std::string stash;
  std::size_t stash_at = 0;
  std::size_t stash_end = 0;

  bool stashed() const { return stash_at < stash_end; }
  // Hands out at most kReadPiece bytes and moves stash_at on. The string keeps its memory, so the
  // next socket read can fill it again.
  std::string take_stashed() {
    const std::size_t n = std::min(kReadPiece, stash_end - stash_at);
    std::string out(stash.data() + stash_at, n);
    stash_at += n;
    return out;
  }

  // With direct_left in use the parser sees no body bytes and would not report the end, so the
  // count decides. Zero means that everything has left the socket; the stash may still hold bytes
  // to hand out.
  bool body_done() const { return direct_left ? *direct_left == 0 : parser->is_done(); }

  // The body has been read to its end: the connection may serve the next request.
  void finish() {
    if (finished) return;
    finished = true;
    // The peer must allow another request, and no bytes may be left over, as the next answer would
    // begin with them. This is the only way back to the pool, so a response dropped with its body
    // unread closes its connection.
    if (reusable && parser->get().keep_alive() && conn->buffer.size() == 0) {
      if (auto c = client.lock()) c->give_back(conn);
    }
    // The parser stays, so status and headers can still be read after the connection has moved on.
    conn.reset();
  }
};

namespace {

// Resolves the name, connects and, for https, does the TLS handshake. The watchdog is armed once,
// so the timeout covers all three steps together. On each failure timed_out is checked first,
// because a timeout shows up as an aborted or closed operation.
asio::awaitable<Status> open_connection(const std::shared_ptr<Connection>& conn, const Url& url,
                                        std::chrono::milliseconds timeout) {
  conn->arm(timeout);
  conn->resolver.emplace(conn->strand);
  auto [rec, endpoints] = co_await conn->resolver->async_resolve(url.host, std::to_string(url.port), kTuple);
  conn->resolver.reset();
  if (rec) {
    conn->disarm();
    if (conn->timed_out) co_return CoreError::http("connection timed out");
    co_return CoreError::http("error trying to connect: dns error: " + describe(rec));
  }
  auto [cec, ep] = co_await asio::async_connect(conn->socket(), endpoints, kTuple);
  (void)ep;
  if (cec) {
    conn->disarm();
    if (conn->timed_out) co_return CoreError::http("connection timed out");
    co_return CoreError::http("error trying to connect: " + describe(cec));
  }
  error_code ignored;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged. Failing to set it is not fatal.
  conn->socket().set_option(tcp::no_delay(true), ignored);
  if (conn->tls) {
    SSL* ssl_handle = conn->tls->native_handle();
    // An IP address is matched against the addresses in the certificate and gets no server name,
    // since that extension carries DNS names only. Any other host is sent as the server name and
    // matched as a name. This must be set before the handshake, which does the checking.
    if (is_ip_literal(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
      SSL_set1_host(ssl_handle, url.host.c_str());
    }
    conn->tls->set_verify_mode(ssl::verify_peer);
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      conn->disarm();
      if (conn->timed_out) co_return CoreError::http("connection timed out");
      std::string text = "error trying to connect: TLS handshake failed: " + describe(hec);
      // The handshake error alone says little about a rejected certificate; the verify result adds
      // the reason, such as an expired or untrusted one.
      const long vr = SSL_get_verify_result(ssl_handle);
      if (vr != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
      co_return CoreError::http(std::move(text));
    }
  }
  conn->disarm();
  co_return ok_status();
}

// Writes the head and the body, the latter either from req.body in one go or piece by piece from
// req.body_stream. After an error the request may be half sent, so the connection must not be
// pooled; exchange ensures this by returning before it creates a State.
template <typename Stream>
asio::awaitable<Status> write_request(Connection& conn, Stream& stream, HttpRequest& req, const Url& url,
                                      std::chrono::milliseconds piece_timeout) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // The port is named only when it is not the scheme's default: https on 8443 gives
  // "example.com:8443", https on 443 just "example.com".
  if ((url.tls && url.port != 443) || (!url.tls && url.port != 80)) host += ":" + std::to_string(url.port);

  auto fill_headers = [&](auto& msg) -> Status {
    msg.set(http::field::host, host);
    for (auto& h : req.headers) {
      if (h.name.empty() || has_line_break_or_nul(h.name) || has_line_break_or_nul(h.value))
        return CoreError::http("builder error: invalid header value");
      msg.insert(h.name, h.value);
    }
    return ok_status();
  };

  if (!req.body_stream) {
    http::request<http::string_body> msg{to_verb(req.method), url.target, 11};
    QUIL_CO_CHECK(fill_headers(msg));
    // POST, PUT and PATCH go out with "Content-Length: 0" when the body is empty, while an empty
    // GET or DELETE carries no length at all.
    if (!req.body.empty() || req.method == Method::Post || req.method == Method::Put ||
        req.method == Method::Patch) {
      msg.body() = std::move(req.body);
      msg.prepare_payload();
    }
    conn.arm(piece_timeout);
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    (void)n;
    conn.disarm();
    if (ec) {
      if (conn.timed_out) co_return CoreError::http("error sending request: operation timed out");
      co_return CoreError::http("error sending request: " + describe(ec));
    }
    co_return ok_status();
  }

  http::request<http::empty_body> msg{to_verb(req.method), url.target, 11};
  QUIL_CO_CHECK(fill_headers(msg));
  // Set after the caller's headers, so it replaces a Content-Length given there. The loop below
  // holds the stream to this number.
  msg.content_length(req.content_length);
  http::request_serializer<http::empty_body> sr{msg};
  conn.arm(piece_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  (void)hn;
  conn.disarm();
  if (hec) {
    if (conn.timed_out) co_return CoreError::http("error sending request: operation timed out");
    co_return CoreError::http("error sending request: " + describe(hec));
  }
  std::uint64_t sent = 0;
  for (;;) {
    // The watchdog is not armed here: the timeout limits each network write, not the time the
    // source takes to produce a piece. An absent value ends the body; an empty string is skipped.
    auto piece = co_await req.body_stream();
    if (!piece.ok()) co_return CoreError::http("error sending request body: " + piece.error().display());
    if (!piece.value()) break;
    const std::string& bytes = *piece.value();
    if (bytes.empty()) continue;
    // Checked before writing, so no byte beyond the announced length reaches the peer. With a
    // length of 10 and pieces of 6 and 5 bytes, the second piece is refused since 11 exceeds 10;
    // with the 6 alone, the check after the loop reports a short body.
    if (sent + bytes.size() > req.content_length)
      co_return CoreError::http("error sending request body: body longer than its content-length");
    conn.arm(piece_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), LargePieces{}, kTuple);
    (void)wn;
    conn.disarm();
    if (wec) {
      if (conn.timed_out) co_return CoreError::http("error sending request body: operation timed out");
      co_return CoreError::http("error sending request body: " + describe(wec));
    }
    sent += bytes.size();
  }
  if (sent != req.content_length)
    co_return CoreError::http("error sending request body: body shorter than its content-length");
  co_return ok_status();
}

template <typename Stream>
asio::awaitable<Status> read_head(Connection& conn, Stream& stream, http::response_parser<http::buffer_body>& parser,
                                  std::chrono::milliseconds timeout) {
  // The wait for the head starts only now that the whole request has been written.
  conn.arm(timeout);
  auto [ec, n] = co_await http::async_read_header(stream, conn.buffer, parser, kTuple);
  (void)n;
  conn.disarm();
  if (ec) {
    if (conn.timed_out) co_return CoreError::http("operation timed out");
    co_return CoreError::http("error reading the answer: " + describe(ec));
  }
  co_return ok_status();
}

// Reads the next piece through the parser, for chunked bodies and those that end when the
// connection closes. An absent value means the end of the body.
template <typename Stream>
asio::awaitable<Result<std::optional<std::string>>> read_piece(Connection& conn, Stream& stream,
                                                              http::response_parser<http::buffer_body>& parser,
                                                              std::chrono::milliseconds timeout) {
  std::string out(kReadPiece, '\0');
  // Beast reads at most the buffer's free capacity (512 bytes at least) per call: without
  // room for a whole piece a large body would arrive in tiny reads.
  conn.buffer.reserve(kReadPiece);
  for (;;) {
    if (parser.is_done()) co_return std::optional<std::string>();
    // The parser writes into the memory given here and lowers size to the space left, so both are
    // set again on every round.
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    conn.arm(timeout);
    auto [ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, kTuple);
    (void)n;
    conn.disarm();
    // need_buffer only says that the output is full, which is a normal way for a piece to end.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (conn.timed_out) co_return CoreError::http("error decoding response body: operation timed out");
      co_return CoreError::http("error decoding response body: " + describe(ec));
    }
    const std::size_t got = out.size() - parser.get().body().size;
    // A read may bring framing only, such as a chunk header. The loop then goes on, because an
    // empty piece would tell the caller nothing.
    if (got > 0) {
      out.resize(got);
      co_return std::optional<std::string>(std::move(out));
    }
  }
}

// The next piece of a content-length body, read past the parser: first what the head's read
// already holds, then one socket read of up to kDirectRead bytes into the stash, whose first
// piece is handed out.
template <typename Stream>
asio::awaitable<Result<std::optional<std::string>>> read_direct(Connection& conn, Stream& stream,
                                                               HttpResponse::State& st) {
  std::uint64_t& left = *st.direct_left;
  if (left == 0) co_return std::optional<std::string>();
  if (conn.buffer.size() > 0) {
    // Capped by left as well, so bytes beyond this body stay in the buffer, where finish() sees
    // them and keeps the connection out of the pool.
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>({conn.buffer.size(), left, kReadPiece})), '\0');
    asio::buffer_copy(asio::buffer(out), conn.buffer.data());
    conn.buffer.consume(out.size());
    left -= out.size();
    co_return std::optional<std::string>(std::move(out));
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDirectRead));
  if (st.stash.size() < want) st.stash.resize(want);
  conn.arm(st.read_timeout);
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(st.stash.data(), want), kTuple);
  conn.disarm();
  // The length is known and left is above zero here, so a close by the peer means a truncated body
  // and not its end.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = http::error::partial_message;
  if (ec) {
    if (conn.timed_out) co_return CoreError::http("error decoding response body: operation timed out");
    co_return CoreError::http("error decoding response body: " + describe(ec));
  }
  // The read was limited to want, which is at most left, so this cannot wrap. For a body of 100000
  // bytes arriving in one read, left drops to 0, the first piece has 65536 bytes and the remaining
  // 34464 wait in the stash.
  left -= n;
  st.stash_at = 0;
  st.stash_end = n;
  co_return std::optional<std::string>(st.take_stashed());
}

// Performs one request on the strand, up to the end of the response head. The result is wrapped in
// an optional because co_spawn has to default-construct a value when the coroutine throws; every
// normal return fills it.
asio::awaitable<std::optional<Result<HttpResponse>>> exchange(std::shared_ptr<HttpClient::Impl> client,
                                                              std::shared_ptr<Connection> conn, bool fresh,
                                                              Url url, HttpRequest req) {
  try {
    const auto& st = client->settings;
    if (fresh) {
      auto opened = co_await open_connection(conn, url, st.connect_timeout);
      if (!opened.ok()) co_return std::optional<Result<HttpResponse>>(std::move(opened).error());
    }
    // No temporaries with destructors inside co_await expressions, and no co_await inside a
    // conditional expression: g++ 12 destroys such temporaries twice.
    Status written;
    if (conn->tls)
      written = co_await write_request(*conn, *conn->tls, req, url, st.read_timeout);
    else
      written = co_await write_request(*conn, conn->plain, req, url, st.read_timeout);
    if (!written.ok()) co_return std::optional<Result<HttpResponse>>(std::move(written).error());
    auto state = std::make_unique<HttpResponse::State>();
    state->parser = std::make_unique<http::response_parser<http::buffer_body>>();
    // Beast limits body size by default, which would break large downloads. Callers bound the size
    // themselves through read_all or read_prefix.
    state->parser->body_limit(boost::none);
    state->parser->header_limit(64 * 1024);
    Status head;
    if (conn->tls)
      head = co_await read_head(*conn, *conn->tls, *state->parser, st.read_timeout);
    else
      head = co_await read_head(*conn, conn->plain, *state->parser, st.read_timeout);
    if (!head.ok()) co_return std::optional<Result<HttpResponse>>(std::move(head).error());
    state->conn = conn;
    state->client = client;
    state->read_timeout = st.read_timeout;
    state->reusable = true;
    // An answer without a body is complete already, so its connection returns to the pool before
    // the caller sees the response. With a plain content-length the parser is bypassed; other
    // bodies need it to find their end.
    if (state->parser->is_done()) {
      state->finish();
    } else if (!state->parser->chunked() && state->parser->content_length()) {
      state->direct_left = *state->parser->content_length();
    }
    co_return std::optional<Result<HttpResponse>>(HttpResponse(std::move(state)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled by the caller
    co_return std::optional<Result<HttpResponse>>(CoreError::http(e.what()));
  } catch (const std::exception& e) {
    co_return std::optional<Result<HttpResponse>>(CoreError::http(e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<State> s) : s_(std::move(s)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return static_cast<std::uint16_t>(s_->parser->get().result_int()); }

// Compares names without regard to ASCII case and returns the first match when a header is
// repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& h = s_->parser->get();
  for (const auto& f : h) {
    if (iequals(f.name_string(), name)) return std::string(f.value());
  }
  return std::nullopt;
}

namespace {

using Piece = Result<std::optional<std::string>>;

// Runs on the connection's strand. A coroutine function rather than a lambda: g++ 12 destroys
// a closure handed to co_spawn twice.
asio::awaitable<std::optional<Piece>> read_some_on_strand(HttpResponse::State* st, std::shared_ptr<Connection> conn) {
  try {
    Piece piece = std::optional<std::string>();
    if (st->direct_left) {
      if (conn->tls)
        piece = co_await read_direct(*conn, *conn->tls, *st);
      else
        piece = co_await read_direct(*conn, conn->plain, *st);
    } else if (conn->tls) {
      piece = co_await read_piece(*conn, *conn->tls, *st->parser, st->read_timeout);
    } else {
      piece = co_await read_piece(*conn, conn->plain, *st->parser, st->read_timeout);
    }
    if (!piece.ok()) {
      // Cleared before finish(), which would otherwise consider the broken connection for the
      // pool.
      st->reusable = false;
      st->finish();
    } else if (st->body_done()) {
      st->finish();
    }
    co_return std::optional<Piece>(std::move(piece));
  } catch (const boost::system::system_error& e) {
    st->reusable = false;
    st->finish();
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::optional<Piece>(CoreError::http(std::string("error decoding response body: ") + e.what()));
  }
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::read_some() {
  // What an earlier socket read brought comes first, without a hop to the strand (the stash
  // outlives the connection's return to the pool).
  if (s_ && s_->stashed()) co_return Piece(std::optional<std::string>(s_->take_stashed()));
  // Once the body is over, each further call reports the end again. The same holds after a failed
  // read, so a caller has to stop at the first error and not take a later end for a complete body.
  if (!s_ || s_->finished || !s_->conn) co_return Piece(std::optional<std::string>());
  auto task = read_some_on_strand(s_.get(), s_->conn);
  auto run = run_on_strand(s_->conn, std::move(task));
  auto r = co_await std::move(run);
  co_return std::move(*r);
}

asio::awaitable<Result<std::string>> HttpResponse::read_all(std::size_t limit) {
  const auto too_large = [limit] {
    return CoreError::http("error decoding response body: answer body larger than " + std::to_string(limit) +
                           " bytes");
  };
  // A body announced longer than the limit is refused before any of it is read.
  if (s_ && s_->parser) {
    const auto announced = s_->parser->content_length();
    if (announced && *announced > limit) co_return too_large();
  }
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece.ok()) co_return std::move(piece).error();
    if (!piece.value()) break;
    // all never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // collected, a piece of 3 is refused and a piece of 2 still fits.
    if (piece.value()->size() > limit - all.size()) co_return too_large();
    all += *piece.value();
  }
  co_return all;
}

// Returns at most limit bytes and treats a longer body as success. The rest of the last piece is
// discarded, so a later read_some does not continue right after the prefix. A limit of 0 reads
// nothing.
asio::awaitable<Result<std::string>> HttpResponse::read_prefix(std::size_t limit) {
  std::string head;
  while (head.size() < limit) {
    auto piece = co_await read_some();
    if (!piece.ok()) co_return std::move(piece).error();
    if (!piece.value()) break;
    head.append(*piece.value(), 0, std::min(piece.value()->size(), limit - head.size()));
  }
  co_return head;
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpSettings& HttpClient::settings() const { return impl_->settings; }

// Counts pooled connections without testing them, so some may already have been closed by their
// peers.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard l(impl_->mu);
  std::size_t n = 0;
  for (auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

// Builds the TLS context shared by the client's connections. The extra root certificates are added
// to the system's own and do not replace them.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls_ctx->set_default_verify_paths();
    impl->tls_ctx->set_verify_mode(ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(impl->tls_ctx->native_handle());
    for (const auto& pem : settings.extra_root_certificates) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (!bio) return CoreError::http("static HTTP client configuration");
      bool any = false;
      // One entry may hold several certificates in a row. The reader returns null at the end as
      // well as on bad input, so any is what shows whether the entry contained a certificate at
      // all.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store takes its own reference when it adds the certificate, so this one must be
        // released.
        X509_free(cert);
        any = true;
      }
      BIO_free(bio);
      if (!any) return CoreError::http("static HTTP client configuration: invalid root certificate");
    }
  } catch (const std::exception&) {
    return CoreError::http("static HTTP client configuration");
  }
  // Moved only now, because the loop above reads the certificates from settings.
  impl->settings = std::move(settings);
  return std::make_shared<HttpClient>(std::move(impl));
}

// A bad address is returned as an error before any connection is touched. Cancellation by the
// caller arrives as an operation_aborted exception, while network failures come back as error
// results.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url.ok()) co_return std::move(url).error();
  auto ex = co_await asio::this_coro::executor;
  // Pooled connections run on the event loop that opened them: the key names it too.
  const void* loop = &asio::query(ex, asio::execution::context);
  char loop_id[32];
  std::snprintf(loop_id, sizeof loop_id, "%p ", loop);
  const std::string key = std::string(loop_id) + (url->tls ? "https://" : "http://") + url->host + ":" +
                          std::to_string(url->port);
  auto conn = impl_->checkout(key);
  const bool fresh = !conn;
  // The strand is built on the caller's executor, which matches the loop named in the key.
  if (fresh) conn = std::make_shared<Connection>(asio::make_strand(ex), key, url->tls, impl_->tls_ctx.get());
  auto keep = conn;
  auto task = exchange(impl_, std::move(conn), fresh, std::move(url).value(), std::move(request));
  auto run = run_on_strand(std::move(keep), std::move(task));
  auto r = co_await std::move(run);
  // The optional has a value here, since exchange fills it on each return and its exceptions leave
  // through the co_await above.
  co_return std::move(*r);
}

}  // namespace quil::api
