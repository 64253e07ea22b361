// WsConnection: the WebSocket client that carries the live session to the server.
//
// Contract
// - Addresses: live_session_url() turns the server address into the live session's address
//   (the first "https://" becomes "wss://", then the first "http://" becomes "ws://", both
//   case-sensitive and wherever they stand; "/v1/ws" is appended; nothing is trimmed).
//   parse_ws_url() accepts "ws://" and "wss://" addresses (scheme in any case) with a host,
//   an optional port and an optional path and query; anything else is a WebSocket error.
// - bearer_authorization() forms "Bearer <token>" and refuses (Protocol "invalid token
//   header") a value holding a byte below 0x20 other than tab, or 0x7f, so that a token can
//   never split the request head.
// - connect(): TCP, TLS for wss (system roots plus the extra roots of the settings, host name
//   or IP checked, SNI for names) and the HTTP upgrade carrying "authorization"; the whole
//   handshake is limited by the settings' time-out, whose expiry gives Protocol
//   "WebSocket connection timed out"; every other failure (resolution, refused connection,
//   TLS, an answer other than the upgrade such as 401) is a WebSocket error. The answer of
//   the upgrade is discarded.
// - Once open, a reader coroutine of the connection reads frames and queues them as events:
//   each text frame is one Text event; binary frames are dropped; protocol pings are answered
//   by the client itself and pongs ignored; the server's close frame is one Closed event (the
//   close is answered, the client never starts one); any other end of the stream or read
//   failure is one Failed event with a WebSocket error. After Closed or Failed no event
//   follows. A WebSocket read cannot be abandoned half-way without breaking the stream, which
//   is why reading is decoupled from the caller's waits: the caller can wait for "an event or
//   a deadline" (wait_until) and no frame is ever lost to a timer.
// - Memory: a message longer than the settings' max_message (1 MiB) ends the connection with
//   a Failed event; while max_queued (16) events wait for the caller the reader stops reading
//   (the server's sends then wait on TCP), and goes on once the caller takes one. So a server
//   that floods the connection costs at most max_queued messages.
// - Dropping the WsConnection drops the connection (no close frame) and ends its reader.
// - Threading: connect() must be awaited on a strand (or a one-thread context); every member
//   is then called from that same strand. Waits honour Asio cancellation: a cancelled wait
//   ends with boost::system::system_error(operation_aborted), as Asio operations do.
#pragma once

#include "util/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::api {

// The largest message a server sends (a transfer record with its sealed metadata, a few KiB)
// with a wide margin: a longer one ends the connection.
inline constexpr std::size_t kMaxWsMessage = 1024 * 1024;
// Messages read but not yet taken by the caller; the reader pauses while this many wait.
inline constexpr std::size_t kMaxQueuedWsEvents = 16;

struct WsSettings {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  std::size_t max_message = kMaxWsMessage;
  std::size_t max_queued = kMaxQueuedWsEvents;
  // PEM texts of further trusted root certificates, added to the system's roots.
  std::vector<std::string> extra_root_certificates;
};

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// The live session's address for a server address.
std::string live_session_url(std::string_view server_url);
// Parses a ws:// or wss:// address; WebSocket error when it is not one.
Result<WsUrl> parse_ws_url(std::string_view url);
// "Bearer " + token, or Protocol "invalid token header".
Result<std::string> bearer_authorization(std::string_view access_token);

struct WsEvent {
  enum class Kind { Text, Closed, Failed };
  Kind kind = Kind::Closed;
  std::string text;                // Text: the frame's payload
  std::optional<CoreError> error;  // Failed: the WebSocket error
};

class WsConnection {
 public:
  struct State;
  explicit WsConnection(std::shared_ptr<State> s);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  ~WsConnection();

  // Opens a connection to the address with the given "authorization" header value.
  static boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(WsUrl url, std::string authorization,
                                                                             WsSettings settings = {});

  // Sends one text frame; a failure is a WebSocket error. A text that can no longer go out
  // because the server has closed the connection with a close frame is dropped without an
  // error: the Closed event tells the end.
  boost::asio::awaitable<Status> send_text(std::string text);

  // Whether an event is waiting.
  bool has_event() const;
  // How many events are waiting (tests).
  std::size_t queued() const;
  // The next waiting event, if any.
  std::optional<WsEvent> try_next();
  // Waits until an event is waiting or the deadline has passed; gives has_event().
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits for the next event.
  boost::asio::awaitable<WsEvent> next();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quil::api
