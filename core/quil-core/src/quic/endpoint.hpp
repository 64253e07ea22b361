// The device's QUIC transport: one UDP socket that both accepts connections from peers and
// dials them, mutual TLS 1.3 with self-made Ed25519 device certificates, bidirectional streams.
//
// Contract
// - build_device_endpoint makes the device certificate in memory from the Ed25519 seed, binds
//   the UDP socket and gives a DeviceEndpoint. Both sides present their device certificate;
//   the listening side requires one whose key is in the DeviceDirectory (DirectoryVerifier);
//   the dialling side requires the exact expected key (ExpectedKeyVerifier). Only TLS 1.3,
//   only Ed25519 signatures, ALPN "quil/1" mandatory. Chains, names and dates are ignored.
// - A connection counts as established only once its handshake is confirmed: on the dialling
//   side that is after the listener has checked our certificate too. A listener that closes a
//   connection at once after its handshake may therefore make the dialler's connect fail.
// - Errors (CoreError kinds):
//     bind failure                       Io (the system's error code, e.g. address in use)
//     certificate generation             Crypto "pkcs8 encoding failed" / Certificate
//     TLS set-up refused                 Tls
//     connect cannot start (closed
//       endpoint, unusable address)      QuicConnect
//     handshake or connection failure,
//       open_bi / accept_bi on a dead
//       connection                       QuicConnection
//     write / finish / reset             QuicWrite
//     read_exact / read_some /
//       read_to_end                      QuicRead
//     peer identification                Certificate ("peer sent no certificate",
//                                        "empty chain", "peer no longer in directory", ...)
// - Hostile datagrams: a datagram for no known connection starts one only when it is a QUIC
//   Initial whose protection checks out and that carries handshake data; anything else is
//   dropped without a trace (no allocation outlives it, nothing is sent back). Connections
//   peers start are capped while in their handshake (TransportOptions::max_half_open, in all
//   and per IP address; past retry_above a new peer's address is checked with a stateless
//   Retry first) and every connection, in both roles, ends at handshake_timeout unless
//   established by then; a peer's handshake whose certificate has not passed the peer-key
//   check by unchecked_handshake_timeout ends then. When the caps are full, a newcomer that
//   proved its address (its Initial came back with our Retry's token) takes the slot of a
//   handshake that has not passed that check: one of its own address when that address is at
//   its cap, else one of the address holding the most slots; of those the least advanced (only
//   a first flight, before one that sent handshake data), then the oldest. A flood of real
//   handshakes that answer the Retry then turns over among its own addresses' slots, and a
//   real peer from another address still gets in.
// - Flow control: the receive windows are extended as the application consumes data, so a slow
//   reader holds the sender back; write() waits while too much written data is not yet
//   acknowledged (backpressure), and data is freed as soon as the peer acknowledges it.
// - Lifetimes: handles are cheap shared references. Dropping the last handle of a Connection
//   (SendStream and RecvStream keep theirs) closes it with code 0. Dropping an unfinished
//   SendStream finishes it; dropping a RecvStream that has not seen its end stops it (code 0).
//   Endpoint::close ends every connection, ends the accept loop (accept gives nullopt) and
//   makes every later connect fail with QuicConnect; dropping the last Endpoint handle does the
//   same with code 0. Connection::close sends the close at once: bytes not yet delivered are
//   lost, so close only after the peer has answered (as the transfer protocol does).
// - A peer's STOP_SENDING shows as a QuicWrite "sending stopped by peer" once the transport
//   has refused stream data after it: the writes and finish that come later fail (ngtcp2
//   reports a stop only that way).
// - Threading: every operation may be called from any thread of the io_context; all transport
//   state lives on the endpoint's own strand. Awaitable operations resume on the caller's
//   executor and honour Asio cancellation slots (awaitable operators, timers): a cancelled
//   operation gives up where it stands and leaves the transport consistent. One reader per
//   RecvStream and one writer per SendStream at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic/directory.hpp"
#include "util/error.hpp"

namespace quil::quic {

namespace detail {
struct EndpointImpl;
struct ConnImpl;
struct StreamImpl;
struct ConnHandle;
struct ConnectionAccess;
}  // namespace detail

using Bytes = std::vector<std::uint8_t>;
using Der = std::vector<std::uint8_t>;
using Seed = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kAlpn = "quil/1";
inline constexpr std::string_view kServerName = "quil";

// ---- Device certificate -------------------------------------------------------------------

struct DeviceCertificate {
  Der certificate;  // self-signed X.509 v3, Ed25519, SAN DNS "quil", 1975-01-01 .. 4096-01-01
  Der private_key;  // PKCS#8 v2 (OneAsymmetricKey, RFC 5958) with the public key
  PublicKey public_key;
};

// Makes the certificate anew (in memory; never stored) from the 32-byte Ed25519 seed.
Result<DeviceCertificate> make_device_certificate(const Seed& seed);

// The 32-byte Ed25519 key of a DER certificate. Certificate errors: the parser's message,
// "peer key is not Ed25519", "malformed Ed25519 key". Nothing else of the certificate is read.
Result<PublicKey> peer_key(std::span<const std::uint8_t> certificate_der);

// ---- Verifiers (used inside the handshake; public so their rule can be tested alone) -------

// Dialling side: the server's end-entity key must equal `key`.
struct ExpectedKeyVerifier {
  PublicKey key;
  bool verify(std::span<const std::uint8_t> end_entity_der) const;
};

// Listening side: the client's end-entity key must be a key of the directory.
struct DirectoryVerifier {
  std::shared_ptr<const DeviceDirectory> directory;
  bool verify(std::span<const std::uint8_t> end_entity_der) const;
};

// ---- Settings -----------------------------------------------------------------------------

// The congestion controllers the transport offers (BBR v2 is Bbr2).
enum class CongestionControl { Reno = 0, Cubic = 1, Bbr = 2, Bbr2 = 3 };

struct TransportOptions {
  std::chrono::milliseconds idle_timeout{30'000};
  // How long a handshake may take, in both roles; a connection still in its handshake then
  // ends ("timed out"), whatever the transport's own timers say.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A handshake a peer started ends sooner, at this limit, while its certificate has not
  // passed the peer-key check: a real peer sends it one round trip after our first answer, and
  // a dialler gives up after a few seconds anyway (the desktop after 2 s).
  std::chrono::milliseconds unchecked_handshake_timeout{4'000};
  // Connections peers started that are still in their handshake (a failed one counts until
  // it is gone): at most this many in all and this many from one IP address. Past either, a
  // new peer gets a Retry, and its answer takes the slot of a handshake that gives way (see
  // the contract above), or is dropped when none may.
  std::size_t max_half_open = 64;
  std::size_t max_half_open_per_address = 8;
  // From this many half-open connections on, a new peer must first show that it receives at
  // its address: its first Initial gets a stateless Retry, and only the Initial that comes
  // back with the Retry's token (within the handshake time limit) takes a slot. A flood from
  // forged addresses then never holds more than this many.
  std::size_t retry_above = 16;
  // Keep-alive of connections accepted by this endpoint (the listening side); the dialling
  // side sends none. Zero turns it off.
  std::chrono::milliseconds keep_alive{5'000};
  // Receive windows: the initial per-stream and per-connection credit, and the most the
  // auto-tuning may grow them to.
  std::uint64_t stream_window = 16u << 20;
  std::uint64_t connection_window = 32u << 20;
  std::uint64_t max_stream_window = 64u << 20;
  std::uint64_t max_connection_window = 128u << 20;
  // Written but not yet acknowledged bytes per stream before write() waits.
  std::size_t send_buffer = 16u << 20;
  std::uint64_t max_bidi_streams = 100;
  // Unidirectional streams a peer may open; their data is read and dropped. The system uses
  // none; only tests against other QUIC programs (which open control streams) allow some.
  std::uint64_t max_uni_streams = 0;
  // The application protocol offered and required. Only tests against other QUIC programs
  // change it.
  std::string alpn = std::string(kAlpn);
  // UDP socket buffer sizes asked of the kernel.
  int socket_buffer = 8 << 20;
  // How the sender paces itself against loss and queueing on the path. BBR (v1) keeps most of
  // its speed when a share of the packets is lost at random, where Cubic, Reno and BBR v2 fall
  // to a fraction of theirs (scripts/bench loss); without loss it moves as much as Cubic does.
  CongestionControl congestion_control = CongestionControl::Bbr;
  // Threads that seal and open 1-RTT packets in batches beside the endpoint's strand (shared
  // by every endpoint of the process with the same number). Zero does all packet protection
  // one packet at a time inside the transport, on the strand. Two move about as much as three
  // or four on loopback (scripts/bench quic) and leave a 4-core machine room for the rest.
  std::size_t protection_threads = 2;
};

class Endpoint;
class Connection;
class SendStream;
class RecvStream;

// ---- Streams ------------------------------------------------------------------------------

class SendStream {
 public:
  SendStream() = default;
  // Writes all bytes (copied into the stream's buffer); waits while the buffer is full.
  // QuicWrite when the peer stopped the stream ("sending stopped by peer", with ": error N"
  // once the code is known; the refusal shows at the write after the stop arrived), the
  // stream was finished or reset ("closed stream") or the connection is gone.
  boost::asio::awaitable<Status> write(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Status> write(std::string_view data);
  // The same with the buffer itself taken into the stream instead of copied: it goes in whole
  // once fewer than `send_buffer` bytes are unacknowledged (so at most one buffer's size past
  // it). Gives back a buffer that the stream no longer needs (acknowledged data, its contents
  // unspecified; empty when it has none), for the caller's next one.
  boost::asio::awaitable<Result<Bytes>> write_owned(Bytes data);
  // Ends the sending direction after the written bytes. QuicWrite "closed stream" when already
  // finished or reset, "sending stopped by peer..." after a stop.
  boost::asio::awaitable<Status> finish();
  // Abandons the sending direction with an application code.
  boost::asio::awaitable<Status> reset(std::uint64_t code);
  // Waits until the peer's stop is seen (its code, 0 while unknown) or the stream is done /
  // the connection gone (nullopt).
  boost::asio::awaitable<std::optional<std::uint64_t>> stopped();
  // Bounds every later wait of write(): one that sees the peer take nothing (no byte
  // acknowledged, so no room in the buffer) for `limit` fails with QuicWrite "stalled: the
  // peer took nothing in time". Zero (the default): no bound.
  void set_stall_limit(std::chrono::milliseconds limit);
  std::int64_t id() const;
  explicit operator bool() const { return bool(s_); }

  // Internal: made by Connection.
  struct Handle;
  explicit SendStream(std::shared_ptr<Handle> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<Handle> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // Fills `out` completely. QuicRead "stream finished early (N bytes read)" when the peer
  // finished first, "stream reset by peer: error N", "connection lost: ..." and the like.
  boost::asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);
  boost::asio::awaitable<Result<Bytes>> read_exact(std::size_t n);
  // Reads what is there, up to out.size() bytes, waiting for at least one byte. Gives 0 when
  // the peer has finished its side and everything was read (for a non-empty `out`).
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Reads until the peer finishes. QuicRead "stream too long" as soon as more than `limit`
  // bytes arrived (limit 0 waits for the end and fails on any byte).
  boost::asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending (STOP_SENDING with the code); later reads fail.
  boost::asio::awaitable<Status> stop(std::uint64_t code);
  // Bounds every later wait of a read: one that receives nothing (no byte, no end, no reset)
  // for `limit` fails with QuicRead "stalled: nothing received in time". Zero (the default):
  // no bound.
  void set_stall_limit(std::chrono::milliseconds limit);
  std::int64_t id() const;
  explicit operator bool() const { return bool(s_); }

  // Internal: made by Connection.
  struct Handle;
  explicit RecvStream(std::shared_ptr<Handle> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<Handle> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// ---- Connection ---------------------------------------------------------------------------

class Connection {
 public:
  Connection() = default;
  // Opens a bidirectional stream, waiting for stream credit from the peer. QuicConnection when
  // the connection is gone.
  boost::asio::awaitable<Result<BiStream>> open_bi();
  // The next bidirectional stream the peer opened. QuicConnection (with the reason the
  // connection ended) when it is gone.
  boost::asio::awaitable<Result<BiStream>> accept_bi();
  // Closes with an application error code and reason (e.g. 0, "done"). Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended and gives why (kind QuicConnection).
  boost::asio::awaitable<CoreError> closed();
  // The certificate chain the peer presented (DER, end entity first); nullopt when none.
  std::optional<std::vector<Der>> peer_certificates() const;
  boost::asio::ip::udp::endpoint remote_address() const;
  bool is_closed() const;
  explicit operator bool() const { return bool(h_); }

 private:
  friend class Endpoint;
  friend class Incoming;
  friend struct detail::ConnectionAccess;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// A connection a peer started; its handshake may still be running.
class Incoming {
 public:
  Incoming() = default;
  // Waits for the handshake (the peer's certificate checked by the DirectoryVerifier).
  // QuicConnection with the reason when it fails.
  boost::asio::awaitable<Result<Connection>> complete();
  boost::asio::ip::udp::endpoint remote_address() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// The local credentials an endpoint presents (both roles).
struct Credentials {
  Der certificate;
  Der private_key;  // PKCS#8 DER
};

// ---- Endpoint -----------------------------------------------------------------------------

class Endpoint {
 public:
  Endpoint() = default;
  // Binds the UDP socket. Io with the system's error (an address in use keeps that code) when
  // binding fails; Tls when the credentials are refused.
  static Result<Endpoint> bind(boost::asio::any_io_executor ex,
                               const boost::asio::ip::udp::endpoint& address,
                               Credentials credentials,
                               std::shared_ptr<const DeviceDirectory> directory,
                               TransportOptions options = {});

  // Dials `address` and waits until the handshake is confirmed with a server presenting
  // `expected_key`. QuicConnect when the endpoint is closed or the address is unusable;
  // QuicConnection when the handshake fails, the idle time-out or the handshake time limit
  // passes, or `timeout` (when given) passes first ("timed out").
  boost::asio::awaitable<Result<Connection>> connect(
      boost::asio::ip::udp::endpoint address, PublicKey expected_key,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The next connection a peer started; nullopt once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();

  // Closes every connection with the code and reason (the desktop uses 0, "shutdown"), ends
  // the accept loop and refuses later connects. Idempotent.
  void close(std::uint64_t code, std::string_view reason);

  Result<boost::asio::ip::udp::endpoint> local_endpoint() const;
  bool is_closed() const;
  explicit operator bool() const { return bool(impl_); }

  // What the endpoint holds now (read without waiting; may lag the strand by a moment):
  // every connection it keeps (lingering closed ones included) and, of those, the ones peers
  // started that have not finished their handshake.
  struct Counts {
    std::size_t connections = 0;
    std::size_t half_open = 0;
  };
  Counts counts() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

// The record the endpoint builder gives: the credentials and the bound endpoint.
struct DeviceEndpoint {
  Der private_key;
  Der certificate;
  Endpoint endpoint;
};

// The endpoint builder: the device certificate from the seed, the listening side's verifier
// over `directory`, the socket bound to `address`.
Result<DeviceEndpoint> build_device_endpoint(boost::asio::any_io_executor ex, const Seed& seed,
                                             const boost::asio::ip::udp::endpoint& address,
                                             std::shared_ptr<const DeviceDirectory> directory,
                                             TransportOptions options = {});

// The device identifier of the peer of an established connection. Certificate errors:
// "peer sent no certificate", "empty chain", peer_key's, "peer no longer in directory".
Result<std::string> identify_peer(const Connection& connection, const DeviceDirectory& directory);

}  // namespace quil::quic
