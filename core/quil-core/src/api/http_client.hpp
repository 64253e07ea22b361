// HttpClient: the small HTTP/1.1 client that carries every request to the service's API.
//
// Contract
// - One HttpClient per ApiClient. It keeps idle keep-alive connections per (scheme, host,
//   port) and reuses them, so a logged-in device talks to the server over few connections.
// - Settings: connect time-out (name resolution, TCP connect and TLS handshake together),
//   read time-out, and nothing else: no total time-out, no user agent, no default headers.
//   The read time-out bounds the wait for the answer's head, counted from the moment the
//   request (head and whole body) has been written, and then every wait for more answer
//   data; each piece received starts the wait afresh. Writing the request is bounded only per
//   piece: one piece of the body that cannot be written within the read time-out fails the
//   request (a stalled peer), however long the whole body takes.
// - HTTPS: the server certificate is verified against the system's roots plus any extra
//   roots given in the settings (tests add their own authority), the host name (or IP
//   address) is checked, and SNI is sent for host names.
// - Bodies: a fixed body (text) or a streamed body with a content length given in advance;
//   the stream must deliver exactly that many bytes; each piece is written as it comes (one
//   system call may carry a large one whole). Answer bodies are read in pieces of at most
//   64 KiB (HttpResponse::read_some), whole up to a limit (read_all: 8 MiB unless told
//   otherwise), or only their first bytes (read_prefix); a body with a content-length is read
//   from the socket up to 1 MiB at a time and handed out from there. No answer is ever held
//   whole in memory past the limit its reader gives.
// - Errors: every failure is a CoreError of kind Http (no connection, time-out, TLS failure,
//   an address that does not parse, a body that cannot be read or sent). A status outside
//   200..299 is not an error here: the caller looks at status().
// - Threading: any number of requests may run at once from any thread of the io_context.
//   Each connection runs its I/O on its own strand. Cancelling a send or a read (Asio
//   cancellation slot) aborts its connection; the caller sees operation_aborted. Objects must be released before the
//   io_context they were used on is destroyed (as for every Asio I/O object).
#pragma once

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::api {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // PEM texts of further trusted root certificates, added to the system's roots.
  std::vector<std::string> extra_root_certificates;
};

enum class Method { Get, Post, Put, Patch, Delete };
const char* method_name(Method m);

struct Header {
  std::string name;
  std::string value;
};

// A streamed request body: each call gives the next piece, nullopt at the end, or an error
// that ends the request (reported as Http carrying the error's display text).
using BodySource = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()>;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;  // absolute: http:// or https://
  std::vector<Header> headers;
  // A fixed body; sent with a content-length when not empty or when the method is
  // POST/PUT/PATCH.
  std::string body;
  // A streamed body; when set, `body` is ignored and `content_length` is sent.
  BodySource body_stream;
  std::uint64_t content_length = 0;
};

// The parts of an absolute http(s) address.
struct Url {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
// Parses an absolute http(s) address; Http "invalid URL ..." when it does not parse.
Result<Url> parse_url(std::string_view url);

// Percent-encodes a text so that it stands as exactly one path segment: everything but the
// unreserved characters (letters, digits, "-", ".", "_", "~") is escaped, "/" included; the
// segments "." and ".." are escaped too.
std::string encode_path_segment(std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

class HttpClient;

// The most an answer that holds a record (a JSON text) may carry: the longest list the server
// gives (devices, shares, transfers) stays far below it. Payloads are read piece by piece and
// have no such limit.
inline constexpr std::size_t kMaxRecordBody = 8 * 1024 * 1024;
// What is kept of the body of a failed answer for its error text.
inline constexpr std::size_t kMaxErrorBody = 8 * 1024;

// An answer whose head has been read. Its body is read through it; the connection goes back
// to the client's pool once the body has been read to the end (and the server keeps it
// alive); an answer dropped before that closes its connection.
class HttpResponse {
 public:
  struct State;
  explicit HttpResponse(std::unique_ptr<State> s);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body, nullopt at its end.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_some();
  // The rest of the body, of at most `limit` bytes: a longer one is an Http error "error
  // decoding response body: answer body larger than <limit> bytes", found before any of it
  // is read when its content-length says so, else as soon as the limit is passed.
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit = kMaxRecordBody);
  // The first `limit` bytes of the body (all of a shorter one); the rest is left unread, and
  // the connection then goes with the answer instead of back to the pool.
  boost::asio::awaitable<Result<std::string>> read_prefix(std::size_t limit);

 private:
  std::unique_ptr<State> s_;
};

class HttpClient {
 public:
  struct Impl;
  // Fails (Http) only when the TLS context cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpSettings settings = {});
  explicit HttpClient(std::shared_ptr<Impl> impl);
  ~HttpClient();

  const HttpSettings& settings() const;
  // Sends the request and reads the answer's head.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);
  // Number of idle connections kept for reuse (tests).
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil::api
