// A connection's life on the strand: received packets handed to ngtcp2, packets written and
// sent in batches, its timers, and the ways it ends (closing, draining, destroyed, abandoned
// with its io_context).
#include "quic/endpoint_internal.hpp"

namespace quil::quic::detail {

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
  timer_at.reset();
  ++timer_generation;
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
  if (txp) txp->close();
  if (rxp) rxp->close();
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
  // Where the packets are laid out: a batch of the sending pipeline, handed to it run by run,
  // or the endpoint's own buffer, sent at once.
  TxPipeline* txp = core->txp.get();
  std::unique_ptr<TxPipeline::Batch> pb;
  if (txp) pb = txp->take(true);  // tx_blocked() has just seen room
  if (txp && !pb) return;          // the pipeline is closed
  std::uint8_t* buf = pb ? pb->buf.data() : core->txbuf.data();
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&remote);
  std::size_t n = 0, pkts = 0, seg = 0;
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // While ngtcp2 writes, short-header packets are laid out unprotected; each run of packets
  // goes to the sending pipeline, which seals and sends it. A connection has batched
  // protection only where its endpoint has the pipeline, so without one nothing is recorded.
  TxBatch batch;
  batch.conn = this;
  struct BatchScope {
    TxBatch* b;
    explicit BatchScope(TxBatch* x) : b(x) { current_tx_batch() = b; }
    ~BatchScope() { end(); }
    void end() {
      if (b) current_tx_batch() = nullptr;
      b = nullptr;
    }
  } scope(offload ? &batch : nullptr);
  // Sends [buf, buf + len) as packets of seg_len bytes; the `keep` bytes written after them
  // start the next run. With the pipeline, `buf` is null afterwards when it has no room.
  auto send = [&](std::size_t len, std::size_t seg_len, std::size_t keep) {
    if (!pb) {
      bool sent = core->send_packets(buf, len, seg_len, to, remote_len);
      if (keep) std::memmove(buf, buf + len, keep);
      return sent;
    }
    auto next = txp->take(keep > 0);
    pb->len = len;
    pb->seg = seg_len;
    std::memcpy(&pb->to, &remote, remote_len);
    pb->tolen = remote_len;
    batch.hand_over(buf, buf + len, pb->jobs);
    std::uint8_t* nbuf = next ? next->buf.data() : nullptr;
    if (keep && nbuf) {
      std::memcpy(nbuf, buf + len, keep);
      batch.moved(buf + len, keep, nbuf);
    }
    txp->submit(std::move(pb));
    pb = std::move(next);
    buf = nbuf;
    return buf != nullptr;
  };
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
      // The closing packet is protected inside ngtcp2, as it is written.
      scope.end();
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
      send(n, seg, len);
      n = 0;
      pkts = 0;
      if (!buf) break;  // the pipeline closed under us: the endpoint is going
    }
    if (pkts == 0) seg = len;
    n += len;
    ++pkts;
    if (len < seg || pkts >= max_pkts) {
      bool sent = send(n, seg, 0);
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
  if (n) send(n, seg, 0);
  if (pb) txp->give_back(std::move(pb));
  scope.end();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (full && !core->tx_blocked()) schedule_flush();
  schedule_timer();
}

void ConnImpl::schedule_timer() {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  // ngtcp2's expiry moves on with nearly every packet. Re-arming the timer each time costs a
  // cancelled wait and a timerfd update per flush, so a wait set for the same moment or an
  // earlier one is kept: when it fires early, on_timer sets it again for the real expiry.
  ngtcp2_tstamp exp = std::min(ngtcp2_conn_get_expiry(conn), stall_due);
  if (exp == UINT64_MAX) return;  // a wait still set finds nothing due and is not set again
  if (timer_at && *timer_at <= exp) return;
  ngtcp2_tstamp now = now_ts();
  timer_at = exp;
  const std::uint64_t generation = ++timer_generation;
  timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer.async_wait(asio::bind_executor(core->strand, [w = weak_from_this(), generation](error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->timer_generation != generation) return;
    self->timer_at.reset();
    self->on_timer();
  }));
}

void ConnImpl::on_timer() {
  if (!conn || state == ConnState::Closing || state == ConnState::Closed) return;
  const ngtcp2_tstamp now = now_ts();
  if (stall_due <= now) check_stalls(now);
  if (ngtcp2_conn_get_expiry(conn) > now) {
    schedule_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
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

void ConnImpl::start_waiting(StreamImpl& s, bool write) {
  const std::uint64_t limit = write ? s.write_stall_limit.load() : s.read_stall_limit.load();
  ngtcp2_tstamp& since = write ? s.write_waiting_since : s.read_waiting_since;
  if (limit == 0 || since != 0) return;
  since = now_ts();
  if (since + limit < stall_due) {
    stall_due = since + limit;
    schedule_timer();
  }
}

void ConnImpl::check_stalls(ngtcp2_tstamp now) {
  stall_due = UINT64_MAX;
  for (auto& [id, s] : streams) {
    auto check = [&](ngtcp2_tstamp since, std::uint64_t limit, bool& stalled, WaitList& waiters) {
      if (since == 0 || limit == 0 || stalled) return;
      if (since + limit <= now) {
        stalled = true;
        waiters.wake_all();
      } else {
        stall_due = std::min(stall_due, since + limit);
      }
    };
    check(s->read_waiting_since, s->read_stall_limit.load(), s->read_stalled, s->read_waiters);
    check(s->write_waiting_since, s->write_stall_limit.load(), s->write_stalled, s->write_waiters);
  }
}

}  // namespace quil::quic::detail
