// The library's calls into a connection: ngtcp2's callbacks (stream data, acknowledgements,
// connection ids, the handshake's end) and GnuTLS's certificate check. They run inside
// ngtcp2's read and write calls, so on the strand, and only note state and wake waiters.
#include "quic/endpoint_internal.hpp"

namespace quil::quic::detail {

// ---- ngtcp2 callbacks ---------------------------------------------------------------------

namespace {

ConnImpl* self_of(void* ud) { return static_cast<ConnImpl*>(ud); }

}  // namespace

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

namespace {

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Handshake-level data from a client shows that it has received the server's answer, since it
// needs that to derive those keys. Progress is moved on before the library call, because that call
// can run verify_cb.
int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  ConnImpl* c = self_of(ud);
  c->crypto_seen = true;
  if (c->server && level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && c->progress == ConnImpl::Progress::Hello)
    c->progress = ConnImpl::Progress::Answered;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

// The reset token is derived from the endpoint's secret and the id, so the same pair gives the
// same token again. The id is registered only once the token exists; a failure leaves no entry
// behind.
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

// Drops the id from both the endpoint's map and the connection's own list, which destroy() walks
// to clear what is left in the map.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnImpl* c = self_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c->core->by_cid.erase(key);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

}  // namespace

std::shared_ptr<StreamImpl> find_stream(ConnImpl* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

namespace {

// Runs for streams the peer opens. Unidirectional ones are entered too, but marked discard and not
// offered to accept waiters. The map's shared_ptr keeps alive the object behind the raw pointer
// given to ngtcp2.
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
    // Nobody will read these bytes, so their credit goes back at once, for the stream and the
    // connection. Otherwise dropped data would use up the window that the other streams share. For
    // buffered bytes, extend_read returns the credit.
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
  // on_acked takes the end of the acknowledged range, not its length: offset 1000 with len 200
  // reports 1200.
  s->on_acked(offset + len);
  s->write_waiters.wake_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  ConnImpl* c = self_of(ud);
  // ngtcp2 does not hand the peer new stream credit by itself: one closed, one more allowed.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // Done before the lookup, so the peer gets its credit back even when the stream is no longer
    // in the map.
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->closed = true;
  // The close code counts as the peer's stop only if this side did not reset the stream, its data
  // and end were not fully acknowledged, and no stop code was noted earlier. A stream whose output
  // was all delivered thus keeps its success.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->send_reset &&
      !(s->fin_handed && s->acked == s->appended) && !s->stop_code) {
    s->peer_stopped = true;
    s->stop_code = code;
  }
  s->read_waiters.wake_all();
  s->write_waiters.wake_all();
  s->stopped_waiters.wake_all();
  // The local shared_ptr keeps the stream alive past this erase, and handles that still hold it
  // see the flags set above.
  c->streams.erase(id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  // A reset after the end has arrived and the buffer was emptied changes nothing for the reader,
  // so it is not noted. If bytes are still unread, the reset wins and they are dropped.
  if (!s->fin_recv || s->rx.size() != 0) s->reset_code = code;
  s->rx.clear();
  s->read_waiters.wake_all();
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->open_waiters.wake_all();
  return 0;
}

// Counterpart of flush(), which marks a stream blocked and takes it off the send queue when its
// own window is used up. The mark has to be cleared first, because queue_stream ignores blocked
// streams.
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ConnImpl* c = self_of(ud);
  auto s = find_stream(c, id);
  if (s && s->blocked) {
    s->blocked = false;
    c->queue_stream(*s);
  }
  return 0;
}

// The protocol must match the endpoint's option byte for byte; having none negotiated counts as a
// failure.
bool alpn_ok(ConnImpl* c) {
  gnutls_datum_t d{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(c->tls, &d) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(d.data), d.size) == c->core->opts.alpn;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnImpl* c = self_of(ud);
  if (!alpn_ok(c)) {
    // close_liberr prefers this text to the alert's name when it reports why the connection ended.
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
    // A TLS 1.3 client completes before the server has checked the client's certificate. Waiters
    // are therefore not woken until handshake_confirmed_cb, so a rejection by the server still
    // shows as a failed handshake.
    c->client_completed = true;
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ConnImpl* c = self_of(ud);
  // The state test keeps a late confirmation from reviving a connection that is already closing.
  if (!c->server && c->state == ConnState::Handshaking) {
    c->state = ConnState::Established;
    c->was_established = true;
    if (c->deadline) c->deadline->cancel();
    c->handshake_waiters.wake_all();
  }
  return 0;
}

}  // namespace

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
  // The first certificate, the peer's own, decides: a server looks its key up in the directory, a
  // client compares it with the key it expects. An empty list leaves ok false.
  if (!chain.empty()) {
    if (c->server)
      ok = DirectoryVerifier{c->core->directory}.verify(chain.front());
    else
      ok = ExpectedKeyVerifier{c->expected_key}.verify(chain.front());
  }
  {
    // Stored under the lock even when rejected. The move empties chain, so it has to follow the
    // check.
    std::lock_guard<std::mutex> g(c->certs_mu);
    c->peer_certs = std::move(chain);
  }
  if (!ok) {
    c->tls_failure = "peer certificate rejected";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c->server) c->core->on_peer_checked(*c);
  return 0;
}

void fill_callbacks(ngtcp2_callbacks& cb, bool server, bool offload) {
  // Callbacks not set below stay null, which ngtcp2 takes as absent for the optional ones.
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
  // Has to come after the defaults it overrides. The six are replaced as a set, so that keys and
  // cipher contexts are made, used and deleted by the same family of functions.
  if (offload) {
    cb.encrypt = offload_encrypt_cb;
    cb.decrypt = offload_decrypt_cb;
    cb.hp_mask = offload_hp_mask_cb;
    cb.update_key = offload_update_key_cb;
    cb.delete_crypto_aead_ctx = offload_delete_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = offload_delete_cipher_ctx_cb;
  }
}

// Falls back to the decimal number for an alert GnuTLS has no name for. peer_close_error passes
// the code less 0x100, so 0x12A arrives here as 42.
std::string alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return n ? n : std::to_string(alert);
}

}  // namespace quil::quic::detail
