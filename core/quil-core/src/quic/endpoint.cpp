// The QUIC endpoint: ngtcp2 driven from Asio on one UDP socket, GnuTLS through ngtcp2's
// crypto helper.
//
// Every ngtcp2 and GnuTLS call happens on the endpoint's strand. Public operations hop onto
// the strand with `strand_step`: a step runs there and either finishes or parks its completion
// handler on a WaitList of the object it waits for, in the same strand turn, so no wake-up is
// lost. Parked handlers are completed (posted to the caller's executor) when the state they
// wait for changes, or with operation_aborted when their cancellation slot fires.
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
#include <sodium.h>

#include <algorithm>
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
#include "quic/initial_check.hpp"
#include "quic/tls_keys.hpp"
#include "quic/udp_io.hpp"

namespace quil::quic {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;

namespace detail {

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxUdpPayload = 1452;
// TLS 1.3 only, Ed25519 the only signature scheme, GnuTLS's default suites and groups with
// AES-128-GCM put first (the cheapest per byte where the CPU has AES instructions).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * 1'000'000ull;
}

void random_bytes(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }


std::string cid_key(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The IP address of a peer (without the port) as a map key.
std::string address_key(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return {};
}

}  // namespace

// ---- Parking ------------------------------------------------------------------------------

using Handler = asio::any_completion_handler<void(error_code)>;

void complete_handler(Handler h, error_code ec, const asio::any_io_executor& ex) {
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
  std::optional<asio::steady_timer> deadline;
  ConnState state = ConnState::Handshaking;
  bool client_completed = false;
  bool was_established = false;  // sticky: the handshake succeeded, whatever came after
  std::optional<CoreError> error;  // why it ended
  std::string tls_failure;          // our own reason for refusing the peer's handshake
  mutable std::mutex certs_mu;
  std::optional<std::vector<Der>> peer_certs;
  std::vector<std::string> cids;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> incoming_bidi;
  std::deque<std::int64_t> send_queue;
  WaitList accept_bi_waiters, open_waiters, handshake_waiters, closed_waiters;
  bool flush_posted = false;
  bool touched = false;
  // The peer's packets carried handshake data we could decrypt (set inside ngtcp2's read).
  bool crypto_seen = false;
  // Counted among the endpoint's half-open connections (listening side, until the handshake
  // completes or the connection is gone), under this peer address key.
  bool half_open = false;
  std::string addr_key;
  std::atomic<bool> ended{false};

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
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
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

  Core(asio::any_io_executor ex, TransportOptions o, std::shared_ptr<const DeviceDirectory> d)
      : strand(asio::make_strand(ex)), sock(strand), opts(std::move(o)), directory(std::move(d)) {
    txbuf.resize((kMaxGsoSegments + 1) * kMaxUdpPayload);
  }
  ~Core() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }

  void start_read();
  void on_readable();
  void on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                   socklen_t fromlen, std::vector<std::shared_ptr<ConnImpl>>& touched);
  // Sends `len` bytes of back-to-back packets of `seg` bytes (the last may be shorter).
  // False when the socket buffer is full (the packets are kept and sent later).
  bool send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const sockaddr* to, socklen_t tolen);
  void keep_pending(const std::uint8_t* data, std::size_t len, std::size_t seg,
                    const sockaddr* to, socklen_t tolen);
  void wait_writable();
  bool tx_blocked() const { return waiting_writable; }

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
asio::execution_context::id CoreRegistry::id;

ConnImpl::ConnImpl(std::shared_ptr<Core> c) : core(std::move(c)), timer(core->strand) {}

// ---- ngtcp2 callbacks ---------------------------------------------------------------------

namespace {

ConnImpl* self_of(void* ud) { return static_cast<ConnImpl*>(ud); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  self_of(ud)->crypto_seen = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* ud) {
  ConnImpl* c = self_of(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret.data(),
                                                   c->core->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->core->register_cid(*c, cid->data, cid->datalen);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnImpl* c = self_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c->core->by_cid.erase(key);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

std::shared_ptr<StreamImpl> find_stream(ConnImpl* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

int stream_open_cb(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  ConnImpl* c = self_of(ud);
  auto s = std::make_shared<StreamImpl>();
  s->id = id;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->discard = !s->bidi;
  c->streams[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  if (s->bidi) {
    c->incoming_bidi.push_back(s);
    c->accept_bi_waiters.wake_all();
  }
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (!s || s->discard || s->stopped_local) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len) s->rx.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  s->read_waiters.wake_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->on_acked(offset + len);
  s->write_waiters.wake_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  ConnImpl* c = self_of(ud);
  // ngtcp2 does not hand the peer new stream credit by itself: one closed, one more allowed.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->closed = true;
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->send_reset &&
      !(s->fin_handed && s->acked == s->appended) && !s->stop_code) {
    s->peer_stopped = true;
    s->stop_code = code;
  }
  s->read_waiters.wake_all();
  s->write_waiters.wake_all();
  s->stopped_waiters.wake_all();
  c->streams.erase(id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  if (!s->fin_recv || s->rx.size() != 0) s->reset_code = code;
  s->rx.clear();
  s->read_waiters.wake_all();
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->open_waiters.wake_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (s && s->blocked) {
    s->blocked = false;
    c->queue_stream(*s);
  }
  return 0;
}

bool alpn_ok(ConnImpl* c) {
  gnutls_datum_t d{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(c->tls, &d) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(d.data), d.size) == c->core->opts.alpn;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnImpl* c = self_of(ud);
  if (!alpn_ok(c)) {
    c->tls_failure = "no application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server) {
    c->state = ConnState::Established;
    c->was_established = true;
    if (c->deadline) c->deadline->cancel();
    c->core->leave_half_open(*c);
    c->handshake_waiters.wake_all();
  } else {
    c->client_completed = true;
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ConnImpl* c = self_of(ud);
  if (!c->server && c->state == ConnState::Handshaking) {
    c->state = ConnState::Established;
    c->was_established = true;
    if (c->deadline) c->deadline->cancel();
    c->handshake_waiters.wake_all();
  }
  return 0;
}

// The certificate check of both roles, called by GnuTLS inside the handshake.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return GNUTLS_E_CERTIFICATE_ERROR;
  ConnImpl* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  std::vector<Der> chain;
  for (unsigned i = 0; list && i < n; ++i) chain.emplace_back(list[i].data, list[i].data + list[i].size);
  bool ok = false;
  if (!chain.empty()) {
    if (c->server)
      ok = DirectoryVerifier{c->core->directory}.verify(chain.front());
    else
      ok = ExpectedKeyVerifier{c->expected_key}.verify(chain.front());
  }
  {
    std::lock_guard<std::mutex> g(c->certs_mu);
    c->peer_certs = std::move(chain);
  }
  if (!ok) {
    c->tls_failure = "peer certificate rejected";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
}

std::string alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return n ? n : std::to_string(alert);
}

}  // namespace

// ---- Core: set-up -------------------------------------------------------------------------

void Core::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = opts.max_connection_window;
  s.max_stream_window = opts.max_stream_window;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.handshake_timeout = to_ns(opts.handshake_timeout);
}

void Core::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = opts.stream_window;
  p.initial_max_stream_data_bidi_remote = opts.stream_window;
  p.initial_max_stream_data_uni = opts.max_uni_streams ? 256 * 1024 : 0;
  p.initial_max_data = opts.connection_window;
  p.initial_max_streams_bidi = opts.max_bidi_streams;
  p.initial_max_streams_uni = opts.max_uni_streams;
  p.max_idle_timeout = to_ns(opts.idle_timeout);
  p.active_connection_id_limit = 4;
}

void Core::register_cid(ConnImpl& c, const std::uint8_t* p, std::size_t n) {
  auto key = cid_key(p, n);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

Status Core::setup_tls(ConnImpl& c) {
  int rc = gnutls_init(&c.tls, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                   GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  rc = gnutls_priority_set(c.tls, prio);
  if (rc >= 0)
    rc = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rc < 0) return CoreError::tls("could not configure the TLS session for QUIC");
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(opts.alpn.data())),
                      static_cast<unsigned>(opts.alpn.size())};
  rc = gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  if (!c.server) {
    rc = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
    if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return ok_status();
}

ngtcp2_path ConnImpl::path_to(const sockaddr*, socklen_t) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core->local);
  p.local.addrlen = core->local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  p.remote.addrlen = remote_len;
  return p;
}

Result<std::shared_ptr<ConnImpl>> Core::create_client(const udp::endpoint& to,
                                                      const PublicKey& key) {
  if (closed) return CoreError::quic_connect("endpoint stopping");
  if (to.protocol() != local_ep.protocol() || to.port() == 0 || to.address().is_unspecified())
    return CoreError::quic_connect("invalid remote address: " + to.address().to_string() + ":" +
                                   std::to_string(to.port()));
  auto c = std::make_shared<ConnImpl>(shared_from_this());
  c->server = false;
  c->expected_key = key;
  c->remote_ep = to;
  std::memcpy(&c->remote, to.data(), to.size());
  c->remote_len = static_cast<socklen_t>(to.size());

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  ngtcp2_path path = c->path_to(nullptr, 0);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return CoreError::quic_connect(ngtcp2_strerror(rv));
  auto st = setup_tls(*c);
  if (!st) return std::move(st).error();
  register_cid(*c, scid.data, scid.datalen);
  conns.insert(c);
  publish_counts();
  return c;
}

std::shared_ptr<ConnImpl> Core::create_server(const ngtcp2_pkt_hd& hd, const sockaddr* from,
                                              socklen_t fromlen, const ngtcp2_cid* odcid) {
  auto c = std::make_shared<ConnImpl>(shared_from_this());
  c->server = true;
  std::memcpy(&c->remote, from, fromlen);
  c->remote_len = fromlen;
  c->remote_ep.resize(fromlen);
  std::memcpy(c->remote_ep.data(), from, fromlen);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  params.original_dcid = hd.dcid;
  if (odcid) {
    // The peer proved its address with our Retry's token.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   reset_secret.data(), reset_secret.size(),
                                                   &scid) != 0)
    return nullptr;
  ngtcp2_path path = c->path_to(nullptr, 0);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return nullptr;
  if (!setup_tls(*c)) return nullptr;
  if (opts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, to_ns(opts.keep_alive));
  c->addr_key = address_key(from);
  c->cids.push_back(cid_key(scid.data, scid.datalen));
  return c;
}

void Core::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from), fromlen, &scid, &hd.dcid, now_ts());
  if (tlen < 0) return;
  std::uint8_t buf[kMaxUdpPayload];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                             token, static_cast<std::size_t>(tlen));
  if (n < 0) return;
  send_packets(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, fromlen);
}

bool Core::half_open_room(const std::string& key) const {
  if (half_open_total >= opts.max_half_open) return false;
  auto it = half_open_by_addr.find(key);
  return it == half_open_by_addr.end() || it->second < opts.max_half_open_per_address;
}

void Core::admit(const std::shared_ptr<ConnImpl>& c, const ngtcp2_pkt_hd& hd) {
  // The connection's own id was noted at creation; the peer's chosen one leads here too.
  auto own = std::move(c->cids);
  c->cids.clear();
  for (const auto& k : own) register_cid(*c, reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  conns.insert(c);
  c->half_open = true;
  ++half_open_total;
  ++half_open_by_addr[c->addr_key];
  publish_counts();
  c->arm_handshake_deadline(opts.handshake_timeout);
  accept_queue.push_back(c);
  accept_waiters.wake_all();
}

void Core::leave_half_open(ConnImpl& c) {
  if (!c.half_open) return;
  c.half_open = false;
  --half_open_total;
  auto it = half_open_by_addr.find(c.addr_key);
  if (it != half_open_by_addr.end() && --it->second == 0) half_open_by_addr.erase(it);
  publish_counts();
}

// ---- Core: socket -------------------------------------------------------------------------

void Core::start_read() {
  if (closed) return;
  sock.async_wait(udp::socket::wait_read,
                  asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
                    if (ec || self->closed) return;
                    self->on_readable();
                  }));
}

void Core::on_readable() {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  const int fd = sock.native_handle();
  for (int round = 0; round < 16 && !closed; ++round) {
    std::size_t n = receiver.receive(
        fd, [&](const std::uint8_t* p, std::size_t len, const sockaddr* from, socklen_t fromlen) {
          if (!closed) on_datagram(p, len, from, fromlen, touched);
        });
    if (n < UdpBatchReceiver::kBatch) break;
  }
  for (auto& c : touched) {
    c->touched = false;
    c->flush();
  }
  start_read();
}

void Core::on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                       socklen_t fromlen, std::vector<std::shared_ptr<ConnImpl>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnImpl> c;
  if (it != by_cid.end()) {
    c = it->second;
    c->on_datagram(data, len, from, fromlen);
  } else {
    // A peer's first packet. Anyone can send these, with any source address, so nothing of
    // it may last unless it proves to be a real handshake: the connection made for it stays
    // unknown to the endpoint until its packet has been decrypted and carried handshake
    // data, and goes with it otherwise.
    if (closed) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (!half_open_room(address_key(from))) return;
    // The cheap test first: a forged Initial costs a key derivation, not a connection.
    if (check_client_initial(data, len) == InitialCheck::Fails) return;
    std::optional<ngtcp2_cid> odcid;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      ngtcp2_cid o;
      if (ngtcp2_crypto_verify_retry_token(
              &o, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(), hd.version,
              reinterpret_cast<const ngtcp2_sockaddr*>(from), fromlen, &hd.dcid,
              to_ns(opts.handshake_timeout), now_ts()) != 0)
        return;  // not ours, another address's, or stale
      odcid = o;
    }
    if (!odcid && half_open_total >= opts.retry_above) {
      send_retry(hd, from, fromlen);
      return;
    }
    c = create_server(hd, from, fromlen, odcid ? &*odcid : nullptr);
    if (!c) return;
    int rv = c->read_packet(data, len);
    if (!c->crypto_seen) return;
    admit(c, hd);
    c->handle_read(rv);
  }
  if (!c->touched && c->conn) {
    c->touched = true;
    touched.push_back(c);
  }
}

void Core::keep_pending(const std::uint8_t* data, std::size_t len, std::size_t seg,
                        const sockaddr* to, socklen_t tolen) {
  Pending p;
  p.data.assign(data, data + len);
  p.seg = seg;
  std::memcpy(&p.to, to, tolen);
  p.tolen = tolen;
  pending_tx.push_back(std::move(p));
}

bool Core::send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg,
                        const sockaddr* to, socklen_t tolen) {
  if (!sock.is_open()) return true;
  if (waiting_writable) {
    keep_pending(data, len, seg, to, tolen);
    return false;
  }
  std::size_t sent = 0;
  if (sender.send(sock.native_handle(), data, len, seg, to, tolen, sent) ==
      UdpBatchSender::Status::Sent)
    return true;
  keep_pending(data + sent, len - sent, seg, to, tolen);
  wait_writable();
  return false;
}

void Core::wait_writable() {
  if (waiting_writable || !sock.is_open()) return;
  waiting_writable = true;
  sock.async_wait(udp::socket::wait_write,
                  asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
                    self->waiting_writable = false;
                    if (ec || !self->sock.is_open()) {
                      self->pending_tx.clear();
                      return;
                    }
                    while (!self->pending_tx.empty()) {
                      auto& p = self->pending_tx.front();
                      std::size_t sent = 0;
                      if (self->sender.send(self->sock.native_handle(), p.data.data(),
                                            p.data.size(), p.seg,
                                            reinterpret_cast<const sockaddr*>(&p.to), p.tolen,
                                            sent) == UdpBatchSender::Status::WouldBlock) {
                        p.data.erase(p.data.begin(), p.data.begin() + sent);
                        self->wait_writable();
                        return;
                      }
                      self->pending_tx.pop_front();
                    }
                    auto blocked = std::move(self->blocked_conns);
                    self->blocked_conns.clear();
                    for (auto& w : blocked)
                      if (auto c = w.lock()) c->flush();
                  }));
}

void Core::close_all(std::uint64_t code, std::string_view reason) {
  if (closed) return;
  closed = true;
  closed_flag = true;
  auto all = conns;
  for (auto& c : all) {
    c->close_app(code, reason, CoreError::quic_connection("endpoint closed"));
    c->finish_ending(true);
  }
  accept_waiters.wake_all();
  error_code ec;
  sock.close(ec);
  pending_tx.clear();
}

// ---- Connection: I/O ----------------------------------------------------------------------

void ConnImpl::on_datagram(const std::uint8_t* data, std::size_t len, const sockaddr*,
                           socklen_t) {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  handle_read(read_packet(data, len));
}

int ConnImpl::read_packet(const std::uint8_t* data, std::size_t len) {
  ngtcp2_path path = path_to(nullptr, 0);
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
}

void ConnImpl::arm_handshake_deadline(std::chrono::milliseconds limit) {
  deadline.emplace(core->strand);
  deadline->expires_after(limit);
  deadline->async_wait([w = weak_from_this()](error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c || c->state != ConnState::Handshaking) return;
    if (c->server) {
      // Nothing to tell a peer that never finished: it is gone at once.
      c->end_silently(CoreError::quic_connection("timed out"));
      c->destroy();
    } else {
      c->close_app(0, "", CoreError::quic_connection("timed out"));
    }
  });
}

void ConnImpl::handle_read(int rv) {
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      end_silently(peer_close_error());
      return;
    case NGTCP2_ERR_DROP_CONN:
      end_silently(CoreError::quic_connection("connection dropped"));
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    default:
      close_liberr(rv);
      return;
  }
}

CoreError ConnImpl::peer_close_error() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : nullptr),
                     cc.reason ? cc.reasonlen : 0);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::string t = "closed by peer: ";
    t += reason.empty() ? "no reason" : reason;
    t += " (code " + std::to_string(cc.error_code) + ")";
    return CoreError::quic_connection(t);
  }
  std::string t = "aborted by peer: ";
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    t += "the cryptographic handshake failed: " +
         alert_name(static_cast<std::uint8_t>(cc.error_code - 0x100));
  } else {
    t += "transport error " + std::to_string(cc.error_code);
  }
  if (!reason.empty()) t += ": " + reason;
  return CoreError::quic_connection(t);
}

void ConnImpl::close_liberr(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string why;
  if (rv == NGTCP2_ERR_CRYPTO || !tls_failure.empty()) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    why = "the cryptographic handshake failed: " +
          (tls_failure.empty() ? alert_name(alert) : tls_failure);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    why = ngtcp2_strerror(rv);
  }
  close_with(cc, CoreError::quic_connection(why));
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason, CoreError why) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(cc, std::move(why));
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& cc, CoreError why) {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  if (!error) error = std::move(why);
  ended = true;
  std::uint8_t buf[kMaxUdpPayload];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, now_ts());
  if (n > 0)
    core->send_packets(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                       reinterpret_cast<const sockaddr*>(&remote), remote_len);
  state = ConnState::Closing;
  finish_ending(false);
}

void ConnImpl::end_silently(CoreError why) {
  if (state == ConnState::Closing || state == ConnState::Closed) return;
  if (!error) error = std::move(why);
  ended = true;
  state = ConnState::Closing;
  finish_ending(false);
}

void ConnImpl::finish_ending(bool destroy_now) {
  wake_everything();
  if (deadline) deadline->cancel();
  if (destroy_now || !conn) {
    destroy();
    return;
  }
  // Linger a little (three PTOs) so stray packets of the peer find the connection, then go.
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  timer.cancel();
  timer.expires_after(std::min<std::chrono::nanoseconds>(3 * pto, std::chrono::seconds(3)));
  timer.async_wait(asio::bind_executor(core->strand, [self = shared_from_this()](error_code ec) {
    if (!ec) self->destroy();
  }));
}

void ConnImpl::destroy() {
  if (state == ConnState::Closed) return;
  state = ConnState::Closed;
  ended = true;
  if (!error) error = CoreError::quic_connection("closed");
  timer.cancel();
  if (deadline) deadline->cancel();
  for (auto& k : cids) {
    auto it = core->by_cid.find(k);
    if (it != core->by_cid.end() && it->second.get() == this) core->by_cid.erase(it);
  }
  cids.clear();
  auto self = shared_from_this();
  core->leave_half_open(*this);
  core->conns.erase(self);
  auto& q = core->accept_queue;
  q.erase(std::remove(q.begin(), q.end(), self), q.end());
  core->publish_counts();
  for (auto& [id, s] : streams) s->closed = true;
  wake_everything();
  // Streams may still be held by handles; they only look at flags from now on.
  streams.clear();
  incoming_bidi.clear();
  send_queue.clear();
  release();
}

void ConnImpl::abandon() {
  state = ConnState::Closed;
  ended = true;
  auto ss = std::move(streams);
  streams.clear();
  incoming_bidi.clear();
  send_queue.clear();
  accept_bi_waiters.drop_all();
  open_waiters.drop_all();
  handshake_waiters.drop_all();
  closed_waiters.drop_all();
  for (auto& [id, s] : ss) {
    s->closed = true;
    s->read_waiters.drop_all();
    s->write_waiters.drop_all();
    s->stopped_waiters.drop_all();
  }
  release();
}

void Core::abandon() {
  auto keep = shared_from_this();
  closed = true;
  closed_flag = true;
  auto all = std::move(conns);
  conns.clear();
  by_cid.clear();
  auto queued = std::move(accept_queue);
  accept_queue.clear();
  blocked_conns.clear();
  pending_tx.clear();
  for (auto& c : all) c->abandon();
  for (auto& c : queued) c->abandon();
  accept_waiters.drop_all();
  half_open_total = 0;
  half_open_by_addr.clear();
  publish_counts();
}

void ConnImpl::wake_everything() {
  accept_bi_waiters.wake_all();
  open_waiters.wake_all();
  handshake_waiters.wake_all();
  closed_waiters.wake_all();
  for (auto& [id, s] : streams) {
    s->read_waiters.wake_all();
    s->write_waiters.wake_all();
    s->stopped_waiters.wake_all();
  }
}

void ConnImpl::queue_stream(StreamImpl& s) {
  if (s.queued || s.blocked) return;
  s.queued = true;
  send_queue.push_back(s.id);
  schedule_flush();
}

void ConnImpl::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(core->strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnImpl::extend_read(StreamImpl& s, std::size_t n) {
  if (!conn || n == 0 || s.closed) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

void ConnImpl::flush() {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  if (core->tx_blocked()) {
    core->blocked_conns.push_back(weak_from_this());
    return;
  }
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_udp, 1, kMaxGsoSegments);
  std::uint8_t* buf = core->txbuf.data();
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&remote);
  std::size_t n = 0, pkts = 0, seg = 0;
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool full = false;
  bool conn_blocked = false;  // connection-level credit used up: only control frames now
  for (;;) {
    std::shared_ptr<StreamImpl> s;
    while (!conn_blocked && !send_queue.empty()) {
      s = find_stream(this, send_queue.front());
      if (s && !s->blocked && s->has_unsent() && !s->send_reset && !s->peer_stopped) break;
      if (s) s->queued = false;
      s = nullptr;
      send_queue.pop_front();
    }
    std::int64_t sid = -1;
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t total = 0;
    if (s) {
      sid = s->id;
      nvec = s->unsent_vecs(vec, 16);
      for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
      if (s->fin_wanted && s->handed + total == s->appended) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + n, max_udp, &ndatalen,
                                                flags, sid, nvec ? vec : nullptr, nvec, ts);
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE && s) {
        s->on_handed(static_cast<std::uint64_t>(ndatalen));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
            static_cast<std::uint64_t>(ndatalen) == total)
          s->fin_handed = true;
        if (!s->has_unsent()) {
          s->queued = false;
          send_queue.pop_front();
        } else {
          // Round robin between streams.
          send_queue.pop_front();
          send_queue.push_back(s->id);
        }
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        if (ngtcp2_conn_get_max_stream_data_left(conn, s->id) == 0) {
          // The stream's own window: extend_max_stream_data queues it again.
          s->blocked = true;
          s->queued = false;
          send_queue.pop_front();
        } else {
          // The connection's window: the next flush (after MAX_DATA arrives) retries.
          conn_blocked = true;
        }
        continue;
      }
      if (s && (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (!s->send_reset) {
          s->peer_stopped = true;
          s->write_waiters.wake_all();
          s->stopped_waiters.wake_all();
        }
        s->queued = false;
        send_queue.pop_front();
        continue;
      }
      close_liberr(static_cast<int>(nw));
      return;
    }
    if (s && ndatalen >= 0) {
      s->on_handed(static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total)
        s->fin_handed = true;
    }
    if (nw == 0) break;
    std::size_t len = static_cast<std::size_t>(nw);
    if (pkts > 0 && len > seg) {
      core->send_packets(buf, n, seg, to, remote_len);
      std::memmove(buf, buf + n, len);
      n = 0;
      pkts = 0;
    }
    if (pkts == 0) seg = len;
    n += len;
    ++pkts;
    if (len < seg || pkts >= max_pkts) {
      bool sent = core->send_packets(buf, n, seg, to, remote_len);
      n = 0;
      full = pkts >= max_pkts;
      pkts = 0;
      if (!sent) {
        core->blocked_conns.push_back(weak_from_this());
        break;
      }
      if (full) break;
    }
  }
  if (n) core->send_packets(buf, n, seg, to, remote_len);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (full && !core->tx_blocked()) schedule_flush();
  schedule_timer();
}

void ConnImpl::schedule_timer() {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  ngtcp2_tstamp now = now_ts();
  auto wait = std::chrono::nanoseconds(exp > now ? exp - now : 0);
  timer.expires_after(wait);
  timer.async_wait(asio::bind_executor(core->strand, [w = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer();
  }));
}

void ConnImpl::on_timer() {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end_silently(CoreError::quic_connection("timed out"));
      finish_ending(true);
    } else {
      close_liberr(rv);
    }
    return;
  }
  flush();
}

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

}  // namespace detail

using detail::ConnImpl;
using detail::ConnState;
using detail::Core;
using detail::StreamImpl;
using detail::strand_step;
using detail::WaitList;

struct SendStream::Handle {
  std::shared_ptr<detail::ConnHandle> conn;
  std::shared_ptr<StreamImpl> s;
  ~Handle() {
    auto c = conn->c;
    asio::dispatch(c->core->strand, [c, s = s] {
      if (!s->fin_wanted && !s->send_reset && !s->closed && c->conn &&
          c->state == ConnState::Established) {
        s->fin_wanted = true;
        c->queue_stream(*s);
      }
    });
  }
};

struct RecvStream::Handle {
  std::shared_ptr<detail::ConnHandle> conn;
  std::shared_ptr<StreamImpl> s;
  ~Handle() {
    auto c = conn->c;
    asio::dispatch(c->core->strand, [c, s = s] {
      if (!s->read_end_seen && !s->stopped_local && !s->closed && c->conn &&
          c->state == ConnState::Established) {
        s->stopped_local = true;
        s->rx.clear();
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
        c->schedule_flush();
      }
    });
  }
};

namespace {

std::string code_text(std::uint64_t code) { return "error " + std::to_string(code); }

// The write-side error of a stream, or nullopt when it can take data.
std::optional<CoreError> send_error(const ConnImpl& c, const StreamImpl& s) {
  if (s.peer_stopped)
    return CoreError::quic_write("sending stopped by peer" +
                                 (s.stop_code ? ": " + code_text(*s.stop_code) : std::string()));
  if (s.fin_wanted || s.send_reset) return CoreError::quic_write("closed stream");
  if (!c.conn || c.state != ConnState::Established) {
    auto e = c.lost_error();
    return CoreError::quic_write("connection lost: " + e.cause()->text);
  }
  if (s.closed) return CoreError::quic_write("closed stream");
  return std::nullopt;
}

CoreError read_lost(const ConnImpl& c) {
  auto e = c.lost_error();
  return CoreError::quic_read("connection lost: " + e.cause()->text);
}

BiStream make_bi(const std::shared_ptr<detail::ConnHandle>& h, std::shared_ptr<StreamImpl> s);

}  // namespace

}  // namespace quil::quic

namespace quil::quic {
namespace {
BiStream make_bi(const std::shared_ptr<detail::ConnHandle>& h, std::shared_ptr<StreamImpl> s) {
  auto sh = std::make_shared<SendStream::Handle>();
  sh->conn = h;
  sh->s = s;
  auto rh = std::make_shared<RecvStream::Handle>();
  rh->conn = h;
  rh->s = std::move(s);
  BiStream b;
  b.send = SendStream(std::move(sh));
  b.recv = RecvStream(std::move(rh));
  return b;
}
}  // namespace

// ---- SendStream ---------------------------------------------------------------------------

asio::awaitable<Status> SendStream::write(std::span<const std::uint8_t> data) {
  if (!s_) co_return CoreError::quic_write("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::size_t off = 0;
  std::optional<CoreError> err;
  while (off < data.size() || data.empty()) {
    bool progressed = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
      if (auto e = send_error(*c, *s)) {
        err = std::move(e);
        return nullptr;
      }
      std::size_t buffered = s->appended - s->acked;
      std::size_t cap = c->core->opts.send_buffer;
      if (buffered >= cap) return &s->write_waiters;
      std::size_t k = std::min(data.size() - off, cap - buffered);
      if (k) {
        Bytes buf;
        if (!s->spare_chunks.empty()) {
          buf = std::move(s->spare_chunks.back());
          s->spare_chunks.pop_back();
        }
        buf.assign(data.begin() + off, data.begin() + off + k);
        s->chunks.push_back(std::move(buf));
        s->appended += k;
        off += k;
        c->queue_stream(*s);
      }
      progressed = true;
      return nullptr;
    }));
    if (err) co_return std::move(*err);
    if (ec) co_return CoreError::quic_write("write cancelled");
    if (data.empty() && progressed) break;
  }
  co_return ok_status();
}

asio::awaitable<Status> SendStream::write(std::string_view data) {
  co_return co_await write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

asio::awaitable<Status> SendStream::finish() {
  if (!s_) co_return CoreError::quic_write("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
    if (auto e = send_error(*c, *s)) {
      err = std::move(e);
      return nullptr;
    }
    s->fin_wanted = true;
    c->queue_stream(*s);
    return nullptr;
  }));
  if (err) co_return std::move(*err);
  co_return ok_status();
}

asio::awaitable<Status> SendStream::reset(std::uint64_t code) {
  if (!s_) co_return CoreError::quic_write("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
    if (s->send_reset || s->fin_handed || s->closed || !c->conn) {
      err = CoreError::quic_write("closed stream");
      return nullptr;
    }
    s->send_reset = true;
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    s->write_waiters.wake_all();
    c->schedule_flush();
    return nullptr;
  }));
  if (err) co_return std::move(*err);
  co_return ok_status();
}

asio::awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
  if (!s_) co_return std::nullopt;
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<std::uint64_t> code;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
      if (s->peer_stopped) {
        code = s->stop_code.value_or(0);
        done = true;
        return nullptr;
      }
      bool all_acked = s->fin_handed && s->acked == s->appended;
      if (s->closed || s->send_reset || all_acked || !c->conn ||
          c->state == ConnState::Closing || c->state == ConnState::Closed) {
        done = true;
        return nullptr;
      }
      return &s->stopped_waiters;
    }));
    if (done || ec) break;
  }
  co_return code;
}

std::int64_t SendStream::id() const { return s_ ? s_->s->id : -1; }

// ---- RecvStream ---------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (!s_) co_return CoreError::quic_read("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  std::size_t got = 0;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
      done = true;
      if (s->stopped_local) {
        err = CoreError::quic_read("closed stream");
        return nullptr;
      }
      if (s->reset_code) {
        err = CoreError::quic_read("stream reset by peer: " + code_text(*s->reset_code));
        return nullptr;
      }
      if (s->rx.size() > 0) {
        if (out.empty()) return nullptr;
        got = s->rx.read(out.data(), out.size());
        c->extend_read(*s, got);
        return nullptr;
      }
      if (s->fin_recv) {
        s->read_end_seen = true;
        return nullptr;
      }
      if (s->closed || !c->conn || c->state == ConnState::Closing ||
          c->state == ConnState::Closed) {
        err = read_lost(*c);
        return nullptr;
      }
      done = false;
      return &s->read_waiters;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_read("read cancelled");
  }
  if (err) co_return std::move(*err);
  co_return got;
}

asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto r = co_await read_some(out.subspan(have));
    if (!r) co_return std::move(r).error();
    if (*r == 0)
      co_return CoreError::quic_read("stream finished early (" + std::to_string(have) +
                                     " bytes read)");
    have += *r;
  }
  co_return ok_status();
}

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  Bytes b(n);
  auto st = co_await read_exact(std::span<std::uint8_t>(b));
  if (!st) co_return std::move(st).error();
  co_return b;
}

asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = co_await read_some(std::span<std::uint8_t>(buf, sizeof buf));
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    if (out.size() + *r > limit) co_return CoreError::quic_read("stream too long");
    out.insert(out.end(), buf, buf + *r);
  }
  co_return out;
}

asio::awaitable<Status> RecvStream::stop(std::uint64_t code) {
  if (!s_) co_return CoreError::quic_read("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
    if (s->stopped_local || s->closed || !c->conn) {
      err = CoreError::quic_read("closed stream");
      return nullptr;
    }
    s->stopped_local = true;
    s->rx.clear();
    ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
    s->read_waiters.wake_all();
    c->schedule_flush();
    return nullptr;
  }));
  if (err) co_return std::move(*err);
  co_return ok_status();
}

std::int64_t RecvStream::id() const { return s_ ? s_->s->id : -1; }

// ---- Connection ---------------------------------------------------------------------------

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  if (!h_) co_return CoreError::quic_connection("no connection");
  auto c = h_->c;
  std::optional<CoreError> err;
  std::shared_ptr<StreamImpl> s;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, c, [&]() -> WaitList* {
      done = true;
      if (!c->conn || c->state != ConnState::Established) {
        err = c->lost_error();
        return nullptr;
      }
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        done = false;
        return &c->open_waiters;
      }
      if (rv != 0) {
        err = CoreError::quic_connection(ngtcp2_strerror(rv));
        return nullptr;
      }
      s = std::make_shared<StreamImpl>();
      s->id = id;
      c->streams[id] = s;
      ngtcp2_conn_set_stream_user_data(c->conn, id, s.get());
      return nullptr;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  if (err) co_return std::move(*err);
  co_return make_bi(h_, std::move(s));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  if (!h_) co_return CoreError::quic_connection("no connection");
  auto c = h_->c;
  std::optional<CoreError> err;
  std::shared_ptr<StreamImpl> s;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, c, [&]() -> WaitList* {
      done = true;
      if (!c->incoming_bidi.empty()) {
        s = c->incoming_bidi.front();
        c->incoming_bidi.pop_front();
        return nullptr;
      }
      if (!c->conn || c->state == ConnState::Closing || c->state == ConnState::Closed) {
        err = c->lost_error();
        return nullptr;
      }
      done = false;
      return &c->accept_bi_waiters;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  if (err) co_return std::move(*err);
  co_return make_bi(h_, std::move(s));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!h_) return;
  auto c = h_->c;
  asio::dispatch(c->core->strand, [c, code, r = std::string(reason)] {
    c->close_app(code, r, CoreError::quic_connection("closed"));
  });
}

asio::awaitable<CoreError> Connection::closed() {
  if (!h_) co_return CoreError::quic_connection("no connection");
  auto c = h_->c;
  std::optional<CoreError> err;
  for (;;) {
    auto ec = std::get<0>(co_await strand_step(c->core->strand, c, [&]() -> WaitList* {
      if (c->state == ConnState::Closing || c->state == ConnState::Closed) {
        err = c->lost_error();
        return nullptr;
      }
      return &c->closed_waiters;
    }));
    if (err) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  co_return std::move(*err);
}

std::optional<std::vector<Der>> Connection::peer_certificates() const {
  if (!h_) return std::nullopt;
  std::lock_guard<std::mutex> g(h_->c->certs_mu);
  return h_->c->peer_certs;
}

udp::endpoint Connection::remote_address() const { return h_ ? h_->c->remote_ep : udp::endpoint{}; }

bool Connection::is_closed() const { return !h_ || h_->c->ended.load(); }

// ---- Incoming -----------------------------------------------------------------------------

namespace {
asio::awaitable<Status> wait_established(std::shared_ptr<ConnImpl> c) {
  std::optional<CoreError> err;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, c, [&]() -> WaitList* {
      done = true;
      // A connection that closed right after its handshake is still handed out: its first
      // use reports the close.
      if (c->state == ConnState::Established || c->was_established) return nullptr;
      if (c->state != ConnState::Handshaking || !c->conn) {
        err = c->lost_error();
        return nullptr;
      }
      done = false;
      return &c->handshake_waiters;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  if (err) co_return std::move(*err);
  co_return ok_status();
}
}  // namespace

asio::awaitable<Result<Connection>> Incoming::complete() {
  if (!h_) co_return CoreError::quic_connection("no connection");
  auto st = co_await wait_established(h_->c);
  if (!st) co_return std::move(st).error();
  co_return Connection(h_);
}

udp::endpoint Incoming::remote_address() const { return h_ ? h_->c->remote_ep : udp::endpoint{}; }

// ---- Endpoint -----------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor ex, const udp::endpoint& address,
                                Credentials credentials,
                                std::shared_ptr<const DeviceDirectory> directory,
                                TransportOptions options) {
  auto core = std::make_shared<Core>(ex, std::move(options), std::move(directory));
  asio::use_service<detail::CoreRegistry>(asio::query(ex, asio::execution::context)).add(core);
  randombytes_buf(core->reset_secret.data(), core->reset_secret.size());
  randombytes_buf(core->token_secret.data(), core->token_secret.size());

  int rc = gnutls_certificate_allocate_credentials(&core->cred);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    rc = gnutls_x509_crt_init(&crt);
    if (rc >= 0) rc = gnutls_x509_privkey_init(&key);
    gnutls_datum_t cert{credentials.certificate.data(),
                        static_cast<unsigned>(credentials.certificate.size())};
    if (rc >= 0) rc = gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_DER);
    if (rc >= 0) rc = detail::import_private_key(credentials.private_key, key);
    if (rc >= 0) rc = gnutls_certificate_set_x509_key(core->cred, &crt, 1, key);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    sodium_memzero(credentials.private_key.data(), credentials.private_key.size());
    if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  }
  gnutls_certificate_set_verify_function(core->cred, detail::verify_cb);
  const char* errpos = nullptr;
  rc = gnutls_priority_init2(&core->prio, detail::kPriority, &errpos, 0);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));

  error_code ec;
  core->sock.open(address.protocol(), ec);
  if (ec) return CoreError::io(ec);
  core->sock.bind(address, ec);
  if (ec) return CoreError::io(ec);
  core->sock.non_blocking(true, ec);
  if (ec) return CoreError::io(ec);
  int fd = core->sock.native_handle();
  int sz = core->opts.socket_buffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  core->gro = detail::UdpBatchReceiver::enable_gro(fd);
  core->local_ep = core->sock.local_endpoint(ec);
  if (ec) return CoreError::io(ec);
  std::memcpy(&core->local, core->local_ep.data(), core->local_ep.size());
  core->local_len = static_cast<socklen_t>(core->local_ep.size());

  asio::dispatch(core->strand, [core] { core->start_read(); });
  auto impl = std::make_shared<detail::EndpointImpl>();
  impl->core = core;
  return Endpoint(std::move(impl));
}

asio::awaitable<Result<Connection>> Endpoint::connect(udp::endpoint address, PublicKey expected_key,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  if (!impl_) co_return CoreError::quic_connect("no endpoint");
  auto core = impl_->core;
  std::optional<CoreError> err;
  std::shared_ptr<detail::ConnHandle> h;
  std::get<0>(co_await strand_step(core->strand, core, [&]() -> WaitList* {
    auto r = core->create_client(address, expected_key);
    if (!r) {
      err = std::move(r).error();
      return nullptr;
    }
    auto c = *r;
    auto limit = core->opts.handshake_timeout;
    if (timeout && *timeout < limit) limit = *timeout;
    c->arm_handshake_deadline(limit);
    c->flush();
    h = std::make_shared<detail::ConnHandle>(c);
    return nullptr;
  }));
  if (err) co_return std::move(*err);
  if (!h) co_return CoreError::quic_connect("cancelled");
  auto st = co_await wait_established(h->c);
  if (!st) co_return std::move(st).error();
  co_return Connection(std::move(h));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  if (!impl_) co_return std::nullopt;
  auto core = impl_->core;
  std::shared_ptr<ConnImpl> c;
  for (;;) {
    bool done = false;
    auto ec = std::get<0>(co_await strand_step(core->strand, core, [&]() -> WaitList* {
      done = true;
      if (!core->accept_queue.empty()) {
        c = core->accept_queue.front();
        core->accept_queue.pop_front();
        return nullptr;
      }
      if (core->closed) return nullptr;
      done = false;
      return &core->accept_waiters;
    }));
    if (done || ec) break;
  }
  if (!c) co_return std::nullopt;
  co_return Incoming(std::make_shared<detail::ConnHandle>(std::move(c)));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  if (!impl_) return;
  auto core = impl_->core;
  core->closed_flag = true;
  asio::dispatch(core->strand, [core, code, r = std::string(reason)] { core->close_all(code, r); });
}

Result<udp::endpoint> Endpoint::local_endpoint() const {
  if (!impl_) return CoreError::io(std::make_error_code(std::errc::not_connected));
  return impl_->core->local_ep;
}

bool Endpoint::is_closed() const { return !impl_ || impl_->core->closed_flag.load(); }

Endpoint::Counts Endpoint::counts() const {
  if (!impl_) return {};
  return Counts{impl_->core->conns_seen.load(), impl_->core->half_open_seen.load()};
}

// ---- Builder and identification -----------------------------------------------------------

Result<DeviceEndpoint> build_device_endpoint(asio::any_io_executor ex, const Seed& seed,
                                             const udp::endpoint& address,
                                             std::shared_ptr<const DeviceDirectory> directory,
                                             TransportOptions options) {
  auto cert = make_device_certificate(seed);
  if (!cert) return std::move(cert).error();
  DeviceEndpoint out;
  out.certificate = cert->certificate;
  out.private_key = cert->private_key;
  Credentials creds{cert->certificate, cert->private_key};
  sodium_memzero(cert->private_key.data(), cert->private_key.size());
  auto ep = Endpoint::bind(std::move(ex), address, std::move(creds), std::move(directory),
                           std::move(options));
  if (!ep) return std::move(ep).error();
  out.endpoint = std::move(*ep);
  return out;
}

Result<std::string> identify_peer(const Connection& connection, const DeviceDirectory& directory) {
  auto chain = connection.peer_certificates();
  if (!chain) return CoreError::certificate("peer sent no certificate");
  if (chain->empty()) return CoreError::certificate("empty chain");
  auto key = peer_key(chain->front());
  if (!key) return std::move(key).error();
  auto id = directory.lookup(*key);
  if (!id) return CoreError::certificate("peer no longer in directory");
  return std::move(*id);
}

}  // namespace quil::quic
