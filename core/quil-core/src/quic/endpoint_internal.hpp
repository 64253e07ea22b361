// Internal to the quic module: what the endpoint's files share (the parking of operations,
// the stream, connection and endpoint state, the handles) and the helpers they call across.
//
// The QUIC endpoint: ngtcp2 driven from Asio on one UDP socket, GnuTLS through ngtcp2's
// crypto helper.
//
// Every ngtcp2 and GnuTLS call happens on the endpoint's strand. Public operations hop onto
// the strand with `strand_step`: a step runs there and either finishes or parks its completion
// handler on a WaitList of the object it waits for, in the same strand turn, so no wake-up is
// lost. Parked handlers are completed (posted to the caller's executor) when the state they
// wait for changes, or with operation_aborted when their cancellation slot fires.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/endpoint.hpp"
#include "quic/offload.hpp"
#include "quic/packet_protection.hpp"
#include "quic/udp_io.hpp"

namespace quil::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;

namespace detail {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxGsoSegments = 64;
// Runs of packets the sending pipeline may hold at once (each up to kMaxGsoSegments).
constexpr std::size_t kPipelineBatches = 8;
// Received rounds the receiving pipeline may hold at once (each up to UdpBatchReceiver::kBatch
// datagrams in 2 MiB of buffers).
constexpr std::size_t kPipelineRounds = 4;
constexpr std::size_t kMaxUdpPayload = 1452;

ngtcp2_tstamp now_ts();
std::uint64_t to_ns(std::chrono::milliseconds ms);
void random_bytes(std::uint8_t* p, std::size_t n);
// A connection ID as a map key, held in place: looking one up for every datagram must not
// allocate (our IDs are longer than a string's in-place buffer).
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};
CidKey cid_key(const std::uint8_t* p, std::size_t n);
// The IP address of a peer (without the port) as a map key.
std::string address_key(const sockaddr* sa);

// ---- Parking ------------------------------------------------------------------------------

using Handler = asio::any_completion_handler<void(error_code)>;

inline void complete_handler(Handler h, error_code ec, const asio::any_io_executor& ex) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// A parked completion handler with the executor it resumes on (which also counts as work, so
// the io_context does not run out while an operation waits).
struct Parked {
  Handler h;
  asio::any_io_executor ex;
};

class WaitList;

// What an operation's cancellation slot reaches. The slot handler is assigned once, on the
// caller's side when the operation starts (a slot may only be touched where its signal is
// emitted), and stays valid after the operation ends; the ticket is only read and written on
// the strand.
struct ParkTicket {
  WaitList* list = nullptr;  // where the operation is parked, while it is
  bool cancelled = false;    // the slot fired before the step could park
  bool done = false;         // completed: a late cancellation has nothing to do
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { drop_all(); }

  void park(Parked p, std::shared_ptr<ParkTicket> t) {
    if (t->cancelled) {
      t->done = true;
      complete_handler(std::move(p.h), asio::error::operation_aborted, p.ex);
      return;
    }
    t->list = this;
    entries_.push_back(Entry{std::move(t), std::move(p)});
  }
  void wake_all() {
    std::list<Entry> es;
    es.swap(entries_);
    for (auto& e : es) {
      e.t->list = nullptr;
      e.t->done = true;
      complete_handler(std::move(e.p.h), {}, e.p.ex);
    }
  }
  void cancel(ParkTicket* t) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->t.get() == t) {
        Entry e = std::move(*it);
        entries_.erase(it);
        e.t->list = nullptr;
        e.t->done = true;
        complete_handler(std::move(e.p.h), asio::error::operation_aborted, e.p.ex);
        return;
      }
    }
  }
  // Destroys the parked handlers without running them (their coroutines are destroyed with
  // them): the io_context is going away and will never run them.
  void drop_all() {
    std::list<Entry> es;
    es.swap(entries_);
    for (auto& e : es) {
      e.t->list = nullptr;
      e.t->done = true;
    }
  }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::shared_ptr<ParkTicket> t;
    Parked p;
  };
  std::list<Entry> entries_;
};

using Strand = asio::strand<asio::any_io_executor>;
const asio::as_tuple_t<asio::use_awaitable_t<>> kStepToken = asio::as_tuple(asio::use_awaitable);

// Runs `step` on the strand; it returns nullptr when done, or the WaitList to park on. Gives
// success when done or woken (the caller looks again), operation_aborted when cancelled.
// (A plain function, not a coroutine: g++ 12 mishandles some coroutine frames with structured
// bindings and by-value parameters, so callers read the tuple with std::get.)
template <typename Step>
asio::awaitable<std::tuple<error_code>> strand_step(Strand strand, std::weak_ptr<void> owner,
                                                    Step step) {
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                              void(error_code)>(
      [](auto handler, Strand strand, std::weak_ptr<void> owner, Step step) {
        asio::any_io_executor ex = asio::prefer(
            asio::get_associated_executor(handler, asio::any_io_executor(strand)),
            asio::execution::outstanding_work.tracked);
        auto ticket = std::make_shared<ParkTicket>();
        // The type-erased handler puts a cancellation state of its own into the caller's slot;
        // ours goes into that one, here, in the caller's context, never from the strand: the
        // caller's side may emit the signal at any moment, and a slot is not safe to touch
        // from two threads.
        Parked p{Handler(std::move(handler)), ex};
        auto slot = p.h.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([ticket, owner, strand](asio::cancellation_type t) {
            if (t == asio::cancellation_type::none) return;
            asio::post(strand, [ticket, owner] {
              auto o = owner.lock();
              if (!o || ticket->done) return;
              if (ticket->list)
                ticket->list->cancel(ticket.get());
              else
                ticket->cancelled = true;
            });
          });
        }
        asio::dispatch(strand, [ticket = std::move(ticket), step = std::move(step),
                                p = std::move(p)]() mutable {
          if (ticket->cancelled) {
            ticket->done = true;
            complete_handler(std::move(p.h), asio::error::operation_aborted, p.ex);
            return;
          }
          WaitList* wl = step();
          if (!wl) {
            ticket->done = true;
            complete_handler(std::move(p.h), {}, p.ex);
          } else {
            wl->park(std::move(p), std::move(ticket));
          }
        });
      },
      kStepToken, std::move(strand), std::move(owner), std::move(step));
}

// ---- Byte queue of received data ----------------------------------------------------------

class ByteQueue {
 public:
  void append(const std::uint8_t* p, std::size_t n) {
    size_ += n;
    while (n) {
      if (blocks_.empty() || blocks_.back().end == kBlock) {
        if (!spare_.empty()) {
          blocks_.push_back(Block{std::move(spare_.back()), 0, 0});
          spare_.pop_back();
        } else {
          blocks_.push_back(Block{std::make_unique<std::uint8_t[]>(kBlock), 0, 0});
        }
      }
      Block& b = blocks_.back();
      std::size_t k = std::min(n, kBlock - b.end);
      std::memcpy(b.data.get() + b.end, p, k);
      b.end += k;
      p += k;
      n -= k;
    }
  }
  std::size_t read(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !blocks_.empty()) {
      Block& b = blocks_.front();
      std::size_t k = std::min(n - done, b.end - b.begin);
      std::memcpy(out + done, b.data.get() + b.begin, k);
      b.begin += k;
      done += k;
      if (b.begin == b.end) {
        if (spare_.size() < 8) spare_.push_back(std::move(b.data));
        blocks_.pop_front();
      }
    }
    size_ -= done;
    return done;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t begin, end;
  };
  std::deque<Block> blocks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::size_t size_ = 0;
};

struct Core;
struct ConnImpl;

// ---- Stream -------------------------------------------------------------------------------

struct StreamImpl {
  std::int64_t id = -1;
  bool bidi = true;
  bool discard = false;  // a peer's unidirectional stream: data is dropped as it comes

  // Send side: chunks still unacknowledged; chunk0_off is the stream offset of chunks.front().
  std::deque<Bytes> chunks;
  std::vector<Bytes> spare_chunks;  // acknowledged buffers kept for reuse (no allocation churn)
  std::uint64_t chunk0_off = 0;
  std::uint64_t appended = 0;  // stream offset after the last written byte
  std::uint64_t handed = 0;    // bytes given to ngtcp2
  std::uint64_t acked = 0;     // bytes acknowledged by the peer
  std::size_t cur_idx = 0, cur_off = 0;  // position of `handed` within chunks
  bool fin_wanted = false, fin_handed = false, send_reset = false;
  // The peer sent STOP_SENDING. ngtcp2 answers it with RESET_STREAM by itself and tells us
  // only through the refusal of further stream writes; its code is known once the stream
  // closes.
  bool peer_stopped = false;
  std::optional<std::uint64_t> stop_code;
  bool queued = false, blocked = false;
  WaitList write_waiters, stopped_waiters;

  // Receive side.
  ByteQueue rx;
  bool fin_recv = false;
  std::optional<std::uint64_t> reset_code;
  bool stopped_local = false;
  bool read_end_seen = false;
  WaitList read_waiters;

  bool closed = false;  // ngtcp2 closed the stream (both directions done)

  // How long a read (a write) may wait without progress, in ns; zero: for ever. Set from any
  // thread. While one waits, since when (0 otherwise); `stalled` once that passed the limit.
  std::atomic<std::uint64_t> read_stall_limit{0}, write_stall_limit{0};
  ngtcp2_tstamp read_waiting_since = 0, write_waiting_since = 0;
  bool read_stalled = false, write_stalled = false;

  std::size_t unsent_vecs(ngtcp2_vec* v, std::size_t max) const {
    std::size_t n = 0;
    std::size_t idx = cur_idx, off = cur_off;
    while (n < max && idx < chunks.size()) {
      const Bytes& c = chunks[idx];
      if (off < c.size()) {
        v[n].base = const_cast<std::uint8_t*>(c.data()) + off;
        v[n].len = c.size() - off;
        ++n;
      }
      ++idx;
      off = 0;
    }
    return n;
  }
  void on_handed(std::uint64_t n) {
    handed += n;
    while (n && cur_idx < chunks.size()) {
      std::size_t k = std::min<std::uint64_t>(n, chunks[cur_idx].size() - cur_off);
      cur_off += k;
      n -= k;
      if (cur_off == chunks[cur_idx].size()) {
        ++cur_idx;
        cur_off = 0;
      }
    }
  }
  void on_acked(std::uint64_t upto) {
    if (upto <= acked) return;
    acked = upto;
    while (!chunks.empty() && chunk0_off + chunks.front().size() <= acked && cur_idx > 0) {
      chunk0_off += chunks.front().size();
      if (spare_chunks.size() < 8) spare_chunks.push_back(std::move(chunks.front()));
      chunks.pop_front();
      --cur_idx;
    }
  }
  bool has_unsent() const { return handed < appended || (fin_wanted && !fin_handed); }
};

// ---- Connection ---------------------------------------------------------------------------

enum class ConnState { Handshaking, Established, Closing, Closed };

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  std::shared_ptr<Core> core;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  PublicKey expected_key{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  udp::endpoint remote_ep;
  asio::steady_timer timer;
  // The expiry the timer's wait is set for, while one is; a wait that a later arming replaced
  // knows itself by an older generation.
  std::optional<ngtcp2_tstamp> timer_at;
  std::uint64_t timer_generation = 0;
  std::optional<asio::steady_timer> deadline;
  ConnState state = ConnState::Handshaking;
  bool client_completed = false;
  bool was_established = false;  // sticky: the handshake succeeded, whatever came after
  std::optional<CoreError> error;  // why it ended
  std::string tls_failure;          // our own reason for refusing the peer's handshake
  mutable std::mutex certs_mu;
  std::optional<std::vector<Der>> peer_certs;
  std::vector<CidKey> cids;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> incoming_bidi;
  std::deque<std::int64_t> send_queue;
  WaitList accept_bi_waiters, open_waiters, handshake_waiters, closed_waiters;
  bool flush_posted = false;
  bool touched = false;
  // The earliest moment a waiting read or write of a stream may pass its stall limit (may be
  // early: the check then finds nothing); UINT64_MAX when none waits under a limit.
  ngtcp2_tstamp stall_due = UINT64_MAX;
  // The peer's packets carried handshake data we could decrypt (set inside ngtcp2's read).
  bool crypto_seen = false;
  // Counted among the endpoint's half-open connections (listening side, until the handshake
  // completes or the connection is gone), under this peer address key.
  bool half_open = false;
  std::string addr_key;
  // How far a peer's handshake has come, and when it took its slot: which one gives way when
  // the slots are full.
  enum class Progress : std::uint8_t {
    Hello,     // only its first flight
    Answered,  // it sent handshake data under the handshake keys (its second flight started)
    Checked,   // its certificate passed the peer-key check
  };
  Progress progress = Progress::Hello;
  ngtcp2_tstamp admitted_at = 0;
  std::atomic<bool> ended{false};
  // Batched 1-RTT protection; null when the endpoint does it all inside ngtcp2.
  std::unique_ptr<ConnOffload> offload;

  explicit ConnImpl(std::shared_ptr<Core> c);
  ~ConnImpl() { release(); }

  void release() {
    if (conn) {
      ngtcp2_conn_del(conn);
      conn = nullptr;
    }
    if (tls) {
      gnutls_deinit(tls);
      tls = nullptr;
    }
  }

  // Called by the endpoint for each datagram of this connection.
  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                   socklen_t fromlen);
  int read_packet(const std::uint8_t* data, std::size_t len);
  // Acts on ngtcp2's verdict on a received packet.
  void handle_read(int rv);
  // Ends the connection at the handshake time limit unless it is established by then.
  void arm_handshake_deadline(std::chrono::milliseconds limit);
  void flush();
  void schedule_flush();
  void schedule_timer();
  void on_timer();
  // A read or write of `s` starts waiting: from now on it counts against its stall limit.
  void start_waiting(StreamImpl& s, bool write);
  // Fails the waits that passed their stall limit by `now` and finds the next due one.
  void check_stalls(ngtcp2_tstamp now);
  // Ends with a CONNECTION_CLOSE of ours.
  void close_with(const ngtcp2_connection_close_error& ccerr, CoreError why);
  void close_app(std::uint64_t code, std::string_view reason, CoreError why);
  void close_liberr(int rv);
  // Ends without sending anything (idle time-out, draining, dropped).
  void end_silently(CoreError why);
  void finish_ending(bool destroy_now);
  void destroy();
  // The io_context is being destroyed: drop everything that refers back to the endpoint.
  void abandon();
  void wake_everything();
  void queue_stream(StreamImpl& s);
  void extend_read(StreamImpl& s, std::size_t n);
  CoreError lost_error() const {
    return error ? *error : CoreError::quic_connection("connection lost");
  }
  CoreError peer_close_error();

  ngtcp2_path path_to(const sockaddr* to, socklen_t tolen);
};

// ---- Endpoint core ------------------------------------------------------------------------

struct Core : std::enable_shared_from_this<Core> {
  Strand strand;
  udp::socket sock;
  TransportOptions opts;
  std::shared_ptr<const DeviceDirectory> directory;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // seals our Retry tokens
  std::unordered_map<CidKey, std::shared_ptr<ConnImpl>, CidKeyHash> by_cid;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue;
  // Connections peers started that are still in their handshake, in all and per IP address.
  std::size_t half_open_total = 0;
  std::unordered_map<std::string, std::size_t> half_open_by_addr;
  // Copies of the counts for readers off the strand.
  std::atomic<std::size_t> conns_seen{0}, half_open_seen{0};
  WaitList accept_waiters;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  sockaddr_storage local{};
  socklen_t local_len = 0;
  udp::endpoint local_ep;
  UdpBatchSender sender;
  UdpBatchReceiver receiver;
  bool gro = false;
  // Packets that met a full socket buffer wait here until the socket is writable.
  struct Pending {
    Bytes data;
    std::size_t seg;
    sockaddr_storage to;
    socklen_t tolen;
  };
  std::deque<Pending> pending_tx;
  bool waiting_writable = false;
  std::vector<std::weak_ptr<ConnImpl>> blocked_conns;

  std::vector<std::uint8_t> txbuf;
  // Batched 1-RTT protection (null: all of it inside ngtcp2) and its two pipelines.
  std::shared_ptr<ProtectionPool> pool;
  std::shared_ptr<TxPipeline> txp;
  std::shared_ptr<RxPipeline> rxp;
  bool rx_paused = false;  // every round is out: reading waits for one to come back
  void read_rounds();
  void plan_opens(RxPipeline::Round& r);
  void feed_rounds();
  void on_round_ready();

  Core(asio::any_io_executor ex, TransportOptions o, std::shared_ptr<const DeviceDirectory> d)
      : strand(asio::make_strand(ex)), sock(strand), opts(std::move(o)), directory(std::move(d)) {
    txbuf.resize((kMaxGsoSegments + 1) * kMaxUdpPayload);
  }
  ~Core() {
    if (txp) txp->close();
    if (rxp) rxp->close();
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }

  void start_read();
  void on_readable();
  // Ends, as unreachable, the connections we dial that are still in their handshake with a
  // peer address to which the kernel reported an ICMP "port unreachable". Connections peers
  // started are left alone: a forged ICMP error must not end what others dialled.
  void take_socket_errors();
  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                   socklen_t fromlen, std::vector<std::shared_ptr<ConnImpl>>& touched);
  // Sends `len` bytes of back-to-back packets of `seg` bytes (the last may be shorter).
  // False when the socket buffer is full (the packets are kept and sent later).
  bool send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const sockaddr* to, socklen_t tolen);
  void keep_pending(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const sockaddr* to, socklen_t tolen);
  void wait_writable();
  bool tx_blocked() const { return waiting_writable || (txp && txp->full()); }
  // The sending pipeline has room again.
  void on_tx_room();

  Result<std::shared_ptr<ConnImpl>> create_client(const udp::endpoint& to, const PublicKey& key);
  // A listening-side connection for a peer's first packet, not yet known to the endpoint:
  // it only lasts once admitted.
  // `odcid`: the connection id of the peer's first Initial when it came back after our Retry.
  std::shared_ptr<ConnImpl> create_server(const ngtcp2_pkt_hd& hd, const sockaddr* from,
                                          socklen_t fromlen, const ngtcp2_cid* odcid);
  // Answers a first Initial with a stateless Retry (nothing is kept).
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen);
  // Whether another half-open connection from that address fits under the caps.
  bool half_open_room(const std::string& addr_key) const;
  // Ends one half-open connection that has not passed the peer-key check, so that a newcomer
  // from `addr_key` fits: of the address at its cap when the newcomer's is, else of the
  // address holding the most slots; of those the least advanced, then the oldest. False when
  // none may go.
  bool give_way(const std::string& addr_key);
  // The peer's certificate passed the check: the rest of the handshake limit applies.
  void on_peer_checked(ConnImpl& c);
  void admit(const std::shared_ptr<ConnImpl>& c, const ngtcp2_pkt_hd& hd);
  void leave_half_open(ConnImpl& c);
  void publish_counts() {
    conns_seen = conns.size();
    half_open_seen = half_open_total;
  }
  Status setup_tls(ConnImpl& c);
  void fill_settings(ngtcp2_settings& s) const;
  void fill_params(ngtcp2_transport_params& p) const;
  void register_cid(ConnImpl& c, const std::uint8_t* p, std::size_t n);
  void close_all(std::uint64_t code, std::string_view reason);
  // The io_context is being destroyed without the endpoint having been closed on it.
  void abandon();
};

// Connections and the endpoint refer to each other, and parked operations hold coroutines
// that hold the endpoint; all of it is undone on the strand when the endpoint closes. An
// io_context destroyed before that (a caller that stopped running it, or an endpoint dropped
// after the last run) never runs the close, so its shutdown undoes it instead, as Asio does
// for its own pending operations.
class CoreRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CoreRegistry(asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<Core>& c) {
    std::lock_guard l(mu_);
    std::erase_if(cores_, [](const std::weak_ptr<Core>& w) { return w.expired(); });
    cores_.push_back(c);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Core>> all;
    {
      std::lock_guard l(mu_);
      all.swap(cores_);
    }
    for (auto& w : all)
      if (auto c = w.lock()) c->abandon();
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Core>> cores_;
};

// ---- Handles ------------------------------------------------------------------------------

// The user's share of a connection: the last one dropped closes it.
struct ConnHandle {
  std::shared_ptr<ConnImpl> c;
  explicit ConnHandle(std::shared_ptr<ConnImpl> conn) : c(std::move(conn)) {}
  ~ConnHandle() {
    asio::dispatch(c->core->strand, [c = c] {
      if (c->state == ConnState::Handshaking || c->state == ConnState::Established)
        c->close_app(0, "", CoreError::quic_connection("closed"));
    });
  }
};

struct EndpointImpl {
  std::shared_ptr<Core> core;
  ~EndpointImpl() {
    asio::dispatch(core->strand, [core = core] { core->close_all(0, ""); });
  }
};

// ---- Shared helpers -----------------------------------------------------------------------

// ngtcp2's way back from a TLS session to its connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);
std::shared_ptr<StreamImpl> find_stream(ConnImpl* c, std::int64_t id);
// The certificate check of both roles, called by GnuTLS inside the handshake.
int verify_cb(gnutls_session_t session);
void fill_callbacks(ngtcp2_callbacks& cb, bool server, bool offload);
std::string alert_name(std::uint8_t alert);
// Waits until a connection is established (or was, and closed since).
asio::awaitable<Status> wait_established(std::shared_ptr<ConnImpl> c);

}  // namespace detail

}  // namespace quil::quic
