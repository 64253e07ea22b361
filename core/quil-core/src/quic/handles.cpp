// What the user holds: streams and connections. Each operation hops onto the strand, and a
// dropped handle ends its side politely (a stream finished or stopped, a connection closed).
#include "quic/endpoint_internal.hpp"

namespace quil::quic {

using detail::ConnImpl;
using detail::ConnState;
using detail::Core;
using detail::StreamImpl;
using detail::strand_step;
using detail::WaitList;

// The destructor body runs before `conn` is released, so when this is the last share of the
// connection, the finish reaches the strand ahead of the close that ConnHandle dispatches.
struct SendStream::Handle {
  std::shared_ptr<detail::ConnHandle> conn;
  std::shared_ptr<StreamImpl> s;
  ~Handle() {
    auto c = conn->c;
    // The handle is gone by the time a queued lambda runs, so it captures its own references to
    // the connection and the stream, never `this`.
    asio::dispatch(c->core->strand, [c, s = s] {
      if (!s->fin_wanted && !s->send_reset && !s->closed && c->conn &&
          c->state == ConnState::Established) {
        // Chunks already written stay queued: dropping the handle ends the stream after its data
        // and discards none of it.
        s->fin_wanted = true;
        c->queue_stream(*s);
      }
    });
  }
};

// Counterpart of the send side. An end that arrived but was never returned to a reader still
// counts as unread, since the test is on `read_end_seen` and not on `fin_recv`.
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
        // ngtcp2 only notes the STOP_SENDING here, and it leaves with the next packet written,
        // hence the flush.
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
  // The order decides which error is reported. A peer's stop comes first, so it shows even on a
  // stream we finished or whose connection has since ended. The code is left out of the text while
  // it is not yet known.
  if (s.peer_stopped)
    return CoreError::quic_write("sending stopped by peer" +
                                 (s.stop_code ? ": " + code_text(*s.stop_code) : std::string()));
  // finish() goes through this check too, so a second finish fails with "closed stream".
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

// A read's (a write's) step around the stall limit: one that parks counts as waiting from its
// first park on; one that ends in any way stops counting.
template <typename Step>
WaitList* counting_wait(ConnImpl& c, StreamImpl& s, bool write, Step step) {
  // The step must run before the marks are cleared: it reads `write_stalled` or `read_stalled` to
  // tell a stall from an ordinary wake-up. Cleared first, a stalled operation would park again
  // instead of failing. These fields are plain, so this has to run on the strand.
  WaitList* wl = step();
  if (wl) {
    c.start_waiting(s, write);
  } else {
    (write ? s.write_waiting_since : s.read_waiting_since) = 0;
    (write ? s.write_stalled : s.read_stalled) = false;
  }
  return wl;
}

// A cancelled wait leaves nothing counting for the next one.
void stop_counting(const std::shared_ptr<ConnImpl>& c, const std::shared_ptr<StreamImpl>& s, bool write) {
  // After a cancellation the step does not run again, so counting_wait gets no chance to clear the
  // marks. Left set, they could make the next operation on this stream look stalled from the
  // start.
  asio::dispatch(c->core->strand, [s, write] {
    (write ? s->write_waiting_since : s->read_waiting_since) = 0;
    (write ? s->write_stalled : s->read_stalled) = false;
  });
}

}  // namespace

}  // namespace quil::quic

namespace quil::quic {
namespace {
// Both halves share one ConnHandle and one StreamImpl. The connection thus stays open while either
// half lives, and dropping one half ends only its own direction.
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
  // These copies keep the state alive if the SendStream goes away during a wait. They hold the
  // ConnImpl and not the ConnHandle, so a waiting write does not stop the last handle from closing
  // the connection.
  auto c = s_->conn->c;
  auto s = s_->s;
  std::size_t off = 0;
  std::optional<CoreError> err;
  // Empty data still makes one pass, so that a closed or lost stream is reported; it also waits
  // while the buffer is full.
  while (off < data.size() || data.empty()) {
    bool progressed = false;
    // strand_step runs the step once per call. A wake-up only says that something changed, so the
    // loop submits the step again to look. Capturing by reference works because the locals live in
    // the coroutine frame, which stays suspended meanwhile.
    auto ec = std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
      return counting_wait(*c, *s, true, [&]() -> WaitList* {
        if (auto e = send_error(*c, *s)) {
          err = std::move(e);
          return nullptr;
        }
        // Bytes count until they are acknowledged, not just until they are sent. With a
        // send_buffer of 100, appended 250 and acked 180, 70 are buffered: a 50-byte write places
        // 30, then parks with `off` at 30 until an acknowledgement makes room.
        std::size_t buffered = s->appended - s->acked;
        std::size_t cap = c->core->opts.send_buffer;
        if (buffered >= cap) {
          // Looked at only while the buffer is full: if room came after the stall was marked, the
          // write goes on and the mark is cleared.
          if (s->write_stalled) {
            err = CoreError::quic_write("stalled: the peer took nothing in time");
            return nullptr;
          }
          return &s->write_waiters;
        }
        std::size_t k = std::min(data.size() - off, cap - buffered);
        if (k) {
          Bytes buf;
          if (!s->spare_chunks.empty()) {
            buf = std::move(s->spare_chunks.back());
            s->spare_chunks.pop_back();
          }
          // assign replaces whatever the reused buffer held, so old contents of a spare chunk do
          // not matter.
          buf.assign(data.begin() + off, data.begin() + off + k);
          s->chunks.push_back(std::move(buf));
          // `appended` must stay equal to `chunk0_off` plus the sizes of all chunks, because the
          // sending and acknowledgement positions are computed from both.
          s->appended += k;
          off += k;
          c->queue_stream(*s);
        }
        progressed = true;
        return nullptr;
      });
    }));
    if (err) co_return std::move(*err);
    // A cancelled round took no bytes, but those of earlier rounds stay queued and will not be
    // withdrawn.
    if (ec) {
      stop_counting(c, s, true);
      co_return CoreError::quic_write("write cancelled");
    }
    if (data.empty() && progressed) break;
  }
  co_return ok_status();
}

asio::awaitable<Result<Bytes>> SendStream::write_owned(Bytes data) {
  if (!s_) co_return CoreError::quic_write("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  // Receives an acknowledged buffer for the caller to refill, or stays empty when none is kept.
  // Its contents are old stream data.
  Bytes spare;
  for (;;) {
    bool taken = false;
    auto ec = std::get<0>(co_await strand_step(c->core->strand, s, [&]() -> WaitList* {
      return counting_wait(*c, *s, true, [&]() -> WaitList* {
        if (auto e = send_error(*c, *s)) {
          err = std::move(e);
          return nullptr;
        }
        // The limit is tested before the buffer is taken, not against its size, so one call may
        // overshoot it: with a limit of 100 and 99 buffered, a 50-byte buffer brings the total to
        // 149, and the next call waits until it is below 100.
        if (s->appended - s->acked >= c->core->opts.send_buffer) {
          if (s->write_stalled) {
            err = CoreError::quic_write("stalled: the peer took nothing in time");
            return nullptr;
          }
          return &s->write_waiters;
        }
        // The buffer goes in whole: the strand moves it and copies nothing.
        if (!data.empty()) {
          // The size has to be added before the move empties `data`.
          s->appended += data.size();
          s->chunks.push_back(std::move(data));
          c->queue_stream(*s);
        }
        if (!s->spare_chunks.empty()) {
          spare = std::move(s->spare_chunks.back());
          s->spare_chunks.pop_back();
        }
        taken = true;
        return nullptr;
      });
    }));
    if (err) co_return std::move(*err);
    if (ec) {
      stop_counting(c, s, true);
      co_return CoreError::quic_write("write cancelled");
    }
    if (taken) break;
  }
  co_return spare;
}

// The viewed bytes are not copied up front, so they must stay valid until the write completes.
asio::awaitable<Status> SendStream::write(std::string_view data) {
  co_return co_await write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

asio::awaitable<Status> SendStream::finish() {
  if (!s_) co_return CoreError::quic_write("closed stream");
  auto c = s_->conn->c;
  auto s = s_->s;
  std::optional<CoreError> err;
  // This step never parks. Success means that the finish is queued, not that the peer has received
  // it.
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
    // send_error is not used here because a reset is still allowed after finish(), as long as the
    // FIN has not been handed to ngtcp2, and after the peer's stop.
    if (s->send_reset || s->fin_handed || s->closed || !c->conn) {
      err = CoreError::quic_write("closed stream");
      return nullptr;
    }
    s->send_reset = true;
    ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    // Woken writes run their step again, find `send_reset` and end with "closed stream" instead of
    // waiting for room.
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
        // A result of 0 can also mean that the peer's code is not known yet. nullopt stands for
        // every other outcome, cancellation included.
        code = s->stop_code.value_or(0);
        done = true;
        return nullptr;
      }
      // The byte counts alone are not enough: a stream with nothing written has 0 == 0 from the
      // start, so the FIN must have been handed over as well.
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

void SendStream::set_stall_limit(std::chrono::milliseconds limit) {
  // The limit is atomic, so no hop to the strand is needed. A negative value becomes 0, which
  // means no limit.
  if (s_) s_->s->write_stall_limit = detail::to_ns(std::max(limit, std::chrono::milliseconds(0)));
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
      return counting_wait(*c, *s, false, [&]() -> WaitList* {
        // Set up front so that every return of nullptr ends the loop; only the path that parks
        // takes it back.
        done = true;
        if (s->stopped_local) {
          err = CoreError::quic_read("closed stream");
          return nullptr;
        }
        // A reset wins over bytes still in `rx`, whereas a FIN, a lost connection or a stall is
        // reported only once `rx` is empty.
        if (s->reset_code) {
          err = CoreError::quic_read("stream reset by peer: " + code_text(*s->reset_code));
          return nullptr;
        }
        if (s->rx.size() > 0) {
          // An empty `out` yields 0 here, the same value as the end of the stream, so callers that
          // look for the end must pass room for at least one byte.
          if (out.empty()) return nullptr;
          // With 5000 bytes in `rx` and room for 2000, successive reads give 2000, 2000 and 1000;
          // if the FIN has come, the next gives 0. extend_read is told what the reader took, not
          // what arrived.
          got = s->rx.read(out.data(), out.size());
          c->extend_read(*s, got);
          return nullptr;
        }
        if (s->fin_recv) {
          // Tells the handle's destructor that there is nothing left to stop. `got` is still 0,
          // which callers take as the end.
          s->read_end_seen = true;
          return nullptr;
        }
        if (s->closed || !c->conn || c->state == ConnState::Closing ||
            c->state == ConnState::Closed) {
          err = read_lost(*c);
          return nullptr;
        }
        if (s->read_stalled) {
          err = CoreError::quic_read("stalled: nothing received in time");
          return nullptr;
        }
        done = false;
        return &s->read_waiters;
      });
    }));
    if (done) break;
    if (ec) {
      stop_counting(c, s, false);
      co_return CoreError::quic_read("read cancelled");
    }
  }
  if (err) co_return std::move(*err);
  co_return got;
}

asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto r = co_await read_some(out.subspan(have));
    if (!r) co_return std::move(r).error();
    // The span passed is never empty, so 0 can only mean the end. If 10 bytes are wanted and the
    // stream ends after 4, the error says 4 bytes were read, and those remain in `out`.
    if (*r == 0)
      co_return CoreError::quic_read("stream finished early (" + std::to_string(have) +
                                     " bytes read)");
    have += *r;
  }
  co_return ok_status();
}

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  // All n bytes are allocated before anything is read.
  Bytes b(n);
  auto st = co_await read_exact(std::span<std::uint8_t>(b));
  if (!st) co_return std::move(st).error();
  co_return b;
}

asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes out;
  // It lives across a co_await, so these 16 KiB are part of the coroutine frame.
  std::uint8_t buf[16384];
  for (;;) {
    auto r = co_await read_some(std::span<std::uint8_t>(buf, sizeof buf));
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    // Tested before appending, so `out` never exceeds the limit; a stream of exactly `limit` bytes
    // passes. With a limit of 20000, chunks of 16384 and 4000 make 20384 and fail.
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
    // A woken read checks `stopped_local` first and ends with "closed stream".
    s->read_waiters.wake_all();
    c->schedule_flush();
    return nullptr;
  }));
  if (err) co_return std::move(*err);
  co_return ok_status();
}

void RecvStream::set_stall_limit(std::chrono::milliseconds limit) {
  if (s_) s_->s->read_stall_limit = detail::to_ns(std::max(limit, std::chrono::milliseconds(0)));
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
      // The peer's limit on streams is reached, which is no failure: the call waits and tries
      // again when woken.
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
      // ngtcp2 keeps a raw pointer, while the entry in `streams` owns the object. It is set after
      // opening because the StreamImpl is created only once the id is known.
      ngtcp2_conn_set_stream_user_data(c->conn, id, s.get());
      return nullptr;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  if (err) co_return std::move(*err);
  // `h_` is read again after the wait, so the Connection must outlive the operation; accept_bi
  // does the same.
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
      // The queue comes before the state check, so streams that arrived before the connection
      // ended are still handed out. Unlike open_bi, this also waits during the handshake.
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
  // The reason is copied because the caller's view may be gone when the strand gets to it. close()
  // does not wait for the closing to happen.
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
      // Returns as soon as closing begins, without waiting for Closed. A "cancelled" result says
      // nothing about the connection's state.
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
  // Certificates are copied out under their own mutex, so this can be called off the strand.
  std::lock_guard<std::mutex> g(h_->c->certs_mu);
  return h_->c->peer_certs;
}

udp::endpoint Connection::remote_address() const { return h_ ? h_->c->remote_ep : udp::endpoint{}; }

bool Connection::is_closed() const { return !h_ || h_->c->ended.load(); }

// ---- Incoming -----------------------------------------------------------------------------

namespace detail {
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
      // Wake-ups are posted, so the state may have moved on before this looks again; hence the
      // loop and the sticky flag.
      done = false;
      return &c->handshake_waiters;
    }));
    if (done) break;
    if (ec) co_return CoreError::quic_connection("cancelled");
  }
  if (err) co_return std::move(*err);
  co_return ok_status();
}
}  // namespace detail

asio::awaitable<Result<Connection>> Incoming::complete() {
  if (!h_) co_return CoreError::quic_connection("no connection");
  auto st = co_await detail::wait_established(h_->c);
  if (!st) co_return std::move(st).error();
  // The handle is shared, not moved: the connection stays open until the Incoming and the
  // Connection have both let go of it.
  co_return Connection(h_);
}

udp::endpoint Incoming::remote_address() const { return h_ ? h_->c->remote_ep : udp::endpoint{}; }

}  // namespace quil::quic
