// The endpoint's UDP socket: reading batches of datagrams and routing each to its connection
// (or judging a peer's first packet), and sending, with what meets a full socket buffer kept
// until the socket is writable again.
#include "quic/endpoint_internal.hpp"

#include "quic/initial_check.hpp"

namespace quil::quic::detail {

// ---- Core: socket -------------------------------------------------------------------------

void Core::start_read() {
  if (closed) return;
  sock.async_wait(udp::socket::wait_read,
                  asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
                    if (ec || self->closed) return;
                    self->on_readable();
                  }));
}

void Core::take_socket_errors() {
  auto unreachable = read_unreachable(sock.native_handle());
  if (unreachable.empty()) return;
  std::vector<std::shared_ptr<ConnImpl>> ending;
  for (const auto& d : unreachable) {
    udp::endpoint to;
    if (d.length > to.capacity()) continue;
    std::memcpy(to.data(), &d.address, d.length);
    to.resize(d.length);
    for (const auto& c : conns)
      if (!c->server && c->state == ConnState::Handshaking && c->remote_ep == to) ending.push_back(c);
  }
  for (auto& c : ending) c->end_silently(CoreError::quic_connection("peer port unreachable"));
}

void Core::on_readable() {
  take_socket_errors();
  if (closed) return;
  if (rxp) {
    read_rounds();
    return;
  }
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

void Core::read_rounds() {
  const int fd = sock.native_handle();
  for (int i = 0; i < 16 && !closed; ++i) {
    auto r = rxp->take();
    if (!r) break;
    r->datagrams.clear();
    std::size_t n = r->receiver.receive(
        fd, [&](const std::uint8_t* p, std::size_t len, const sockaddr* from, socklen_t fromlen) {
          r->datagrams.push_back(RxPipeline::Datagram{p, len, from, fromlen, RxPipeline::kNoJob});
        });
    if (r->datagrams.empty()) {
      rxp->give_back(std::move(r));
      break;
    }
    plan_opens(*r);
    rxp->submit(std::move(r));
    if (n < UdpBatchReceiver::kBatch) break;
  }
  feed_rounds();
  if (closed) return;
  if (rxp->has_free())
    start_read();
  else
    rx_paused = true;  // the next round given back starts reading again
}

void Core::plan_opens(RxPipeline::Round& r) {
  // Short-header packets of connections whose current receive key the pool has; the packet
  // numbers expected go on from those already planned, as rounds may be out unread.
  r.jobs.clear();
  std::size_t plain_total = 0;
  for (auto& d : r.datagrams) {
    if (d.len < 1 + kCidLen + 4 + kMaskLen || (d.data[0] & 0x80u) != 0) continue;
    auto it = by_cid.find(cid_key(d.data + 1, kCidLen));
    if (it == by_cid.end()) continue;
    ConnImpl* c = it->second.get();
    if (!c->offload || !c->offload->rx_current || !c->conn) continue;
    ConnOffload& o = *c->offload;
    OpenJob j;
    j.conn = c;
    j.packet = d.data;
    j.len = d.len;
    j.key = o.rx_current;
    j.phase = (o.rx_generation & 1u) != 0;
    j.expected = std::max(o.rx_any ? o.rx_largest + 1 : 0, o.rx_planned);
    o.rx_planned = j.expected + 1;
    d.job = r.jobs.size();
    plain_total += d.len;
    r.jobs.push_back(std::move(j));
  }
  if (r.plain.size() < plain_total) r.plain.resize(plain_total);
  std::size_t at = 0;
  for (auto& j : r.jobs) {
    j.plain = r.plain.data() + at;
    at += j.len;
  }
}

void Core::feed_rounds() {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  while (!closed) {
    auto r = rxp->next_ready();
    if (!r) break;
    for (auto& d : r->datagrams) {
      if (closed) break;
      current_open_job() = d.job == RxPipeline::kNoJob ? nullptr : &r->jobs[d.job];
      on_datagram(d.data, d.len, d.from, d.fromlen, touched);
    }
    current_open_job() = nullptr;
    rxp->give_back(std::move(r));
  }
  for (auto& c : touched) {
    c->touched = false;
    c->flush();
  }
}

void Core::on_round_ready() {
  feed_rounds();
  if (!closed && rx_paused && rxp->has_free()) {
    rx_paused = false;
    start_read();
  }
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
    if (current_open_job() && current_open_job()->conn != c.get()) current_open_job() = nullptr;
    c->on_datagram(data, len, from, fromlen);
  } else {
    // A peer's first packet. Anyone can send these, with any source address, so nothing of
    // it may last unless it proves to be a real handshake: the connection made for it stays
    // unknown to the endpoint until its packet has been decrypted and carried handshake
    // data, and goes with it otherwise.
    if (closed) return;
    current_open_job() = nullptr;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    const std::string key = address_key(from);
    const bool room = half_open_room(key);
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
    // With the slots full, only a peer that proved its address may make another give way, so
    // that a flood from forged addresses never moves anyone out.
    if (!odcid && (half_open_total >= opts.retry_above || !room)) {
      send_retry(hd, from, fromlen);
      return;
    }
    c = create_server(hd, from, fromlen, odcid ? &*odcid : nullptr);
    if (!c) return;
    int rv = c->read_packet(data, len);
    if (!c->crypto_seen) return;
    if (!half_open_room(key) && !give_way(key)) return;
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

void Core::on_tx_room() {
  if (closed) return;
  auto blocked = std::move(blocked_conns);
  blocked_conns.clear();
  for (auto& w : blocked)
    if (auto c = w.lock()) c->flush();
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
  // No pipeline thread may send once the socket's descriptor is given back.
  if (txp) txp->close();
  if (rxp) rxp->close();
  error_code ec;
  sock.close(ec);
  pending_tx.clear();
}

}  // namespace quil::quic::detail
