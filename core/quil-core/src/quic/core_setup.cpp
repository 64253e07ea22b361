// Making connections: ngtcp2's settings and transport parameters from the options, the TLS
// session of each connection, both roles' creation, and the Retry and half-open caps that
// decide which peers' first packets get a connection at all, and which half-open one gives way
// to a newcomer when they are full.
#include "quic/endpoint_internal.hpp"

namespace quil::quic::detail {

// fill_settings casts the configured value straight into ngtcp2_cc_algo, so the two enums must
// agree number for number; a mismatch stops the build here instead of silently choosing another
// algorithm.
static_assert(static_cast<int>(CongestionControl::Reno) == NGTCP2_CC_ALGO_RENO &&
              static_cast<int>(CongestionControl::Cubic) == NGTCP2_CC_ALGO_CUBIC &&
              static_cast<int>(CongestionControl::Bbr) == NGTCP2_CC_ALGO_BBR &&
              static_cast<int>(CongestionControl::Bbr2) == NGTCP2_CC_ALGO_BBR2);

// ---- Core: set-up -------------------------------------------------------------------------

void Core::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = static_cast<ngtcp2_cc_algo>(opts.congestion_control);
  s.max_window = opts.max_connection_window;
  s.max_stream_window = opts.max_stream_window;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.handshake_timeout = to_ns(opts.handshake_timeout);
}

// These are the limits we grant the peer, for streams either side opens. With unidirectional
// streams turned off their window is 0 as well; otherwise each gets a fixed 262144 bytes,
// independent of stream_window.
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

// The table holds a shared pointer, so an entry keeps its connection alive as well as routing
// packets to it. The key is also noted in c.cids. The connection must already be owned by a
// shared_ptr, or shared_from_this throws.
void Core::register_cid(ConnImpl& c, const std::uint8_t* p, std::size_t n) {
  auto key = cid_key(p, n);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

// Needs c.conn to exist already, since the last step hands it the session; both creators therefore
// call this after ngtcp2_conn_*_new. An error leaves c partly set up, and the callers drop it.
Status Core::setup_tls(ConnImpl& c) {
  int rc = gnutls_init(&c.tls, (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                   GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  rc = gnutls_priority_set(c.tls, prio);
  // A failed priority call skips the role's configuration and falls into the same error return
  // below.
  if (rc >= 0)
    rc = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rc < 0) return CoreError::tls("could not configure the TLS session for QUIC");
  if (c.offload) hook_tls_secrets(c.tls);
  // ngtcp2's crypto helpers find the connection through the session pointer, which they read as a
  // conn_ref. It points into the ConnImpl itself, so that object must stay where it is while the
  // session is in use.
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  // Clients must present a certificate too; without one GnuTLS fails the handshake.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(opts.alpn.data())),
                      static_cast<unsigned>(opts.alpn.size())};
  // Mandatory makes the handshake fail when the peer offers no matching protocol, instead of going
  // on without one.
  rc = gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  if (!c.server) {
    rc = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
    if (rc < 0) return CoreError::tls(gnutls_strerror(rc));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return ok_status();
}

// Ignores both arguments: the path always joins the endpoint's local address to this connection's
// stored remote. It borrows pointers into both objects, so remote and remote_len must be filled
// before the call, as both creators do.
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
  // One socket serves one address family, so an IPv6 target on an IPv4 endpoint is refused here,
  // as are port 0 and the unspecified address.
  if (to.protocol() != local_ep.protocol() || to.port() == 0 || to.address().is_unspecified())
    return CoreError::quic_connect("invalid remote address: " + to.address().to_string() + ":" +
                                   std::to_string(to.port()));
  auto c = std::make_shared<ConnImpl>(shared_from_this());
  c->server = false;
  c->expected_key = key;
  c->remote_ep = to;
  std::memcpy(&c->remote, to.data(), to.size());
  c->remote_len = static_cast<socklen_t>(to.size());
  if (pool) c->offload = std::make_unique<ConnOffload>(pool);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // The destination id is only a random placeholder for the first packets, until the server
  // supplies its own; packets coming back carry scid, which is why that one alone is registered.
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false, bool(c->offload));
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
  // Entered in the tables only once nothing more can fail, so an error above leaves no trace of
  // the attempt.
  register_cid(*c, scid.data, scid.datalen);
  conns.insert(c);
  publish_counts();
  return c;
}

// Returns null on failure and enters the connection in no table: on_datagram first feeds it the
// packet and calls admit only if handshake data came out. odcid is non-null only after a valid
// Retry token.
std::shared_ptr<ConnImpl> Core::create_server(const ngtcp2_pkt_hd& hd, const sockaddr* from,
                                              socklen_t fromlen, const ngtcp2_cid* odcid) {
  auto c = std::make_shared<ConnImpl>(shared_from_this());
  c->server = true;
  std::memcpy(&c->remote, from, fromlen);
  c->remote_len = fromlen;
  c->remote_ep.resize(fromlen);
  std::memcpy(c->remote_ep.data(), from, fromlen);
  if (pool) c->offload = std::make_unique<ConnOffload>(pool);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true, bool(c->offload));
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  // The client checks these ids against what it saw. If it first wrote to id A and our Retry
  // answered with id B, its next packet goes to B: hd.dcid is then B, and A comes back out of the
  // token as odcid.
  params.original_dcid = hd.dcid;
  if (odcid) {
    // The peer proved its address with our Retry's token.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  // Derived from the secret and the id, so the same token can be computed again from the id alone.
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
  // Noted but not yet routable; admit puts it into by_cid.
  c->cids.push_back(cid_key(scid.data, scid.datalen));
  return c;
}

// Keeps no state for the peer: the token itself carries the original id and the time, bound to the
// sender's address and the new scid. Any failure just sends nothing.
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

// Ends one unchecked half-open connection to make room, and returns whether the newcomer now fits.
// The victim comes from the address holding the most, then has the least progress, then is the
// oldest: if X holds 3 and Y holds 1, one of X's goes.
bool Core::give_way(const std::string& key) {
  auto count_of = [this](const std::string& k) -> std::size_t {
    auto it = half_open_by_addr.find(k);
    return it == half_open_by_addr.end() ? 0 : it->second;
  };
  // When the newcomer's own address is at its cap, evicting another address's connection would not
  // help, so only its own are considered.
  const bool own_address_full = count_of(key) >= opts.max_half_open_per_address;
  ConnImpl* victim = nullptr;
  std::size_t victim_count = 0;
  for (const auto& c : conns) {
    // Checked peers are never moved out; if only those remain, the newcomer is refused.
    if (!c->half_open || c->progress == ConnImpl::Progress::Checked) continue;
    if (own_address_full && c->addr_key != key) continue;
    const std::size_t n = count_of(c->addr_key);
    const bool better =
        !victim || n > victim_count ||
        (n == victim_count && (c->progress < victim->progress ||
                               (c->progress == victim->progress && c->admitted_at < victim->admitted_at)));
    if (better) {
      victim = c.get();
      victim_count = n;
    }
  }
  if (!victim) return false;
  // As at the handshake limit: nothing to tell a peer that never finished.
  auto keep = victim->shared_from_this();
  // victim is a raw pointer, so keep holds the object alive through both calls.
  victim->end_silently(CoreError::quic_connection("gave way to another handshake"));
  victim->destroy();
  return half_open_room(key);
}

// Extends the short deadline set by admit to the full one, still counted from admission: with a 10
// s limit, a peer checked after 2 s gets 8 s more. A limit already passed gives 0, not a negative
// wait.
void Core::on_peer_checked(ConnImpl& c) {
  if (!c.half_open || c.progress == ConnImpl::Progress::Checked) return;
  c.progress = ConnImpl::Progress::Checked;
  // admit armed the smaller of the two timeouts, so here the full one is already running.
  if (opts.unchecked_handshake_timeout >= opts.handshake_timeout) return;
  const auto elapsed = std::chrono::nanoseconds(now_ts() - c.admitted_at);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.handshake_timeout - elapsed);
  c.arm_handshake_deadline(std::max(left, std::chrono::milliseconds(0)));
}

void Core::admit(const std::shared_ptr<ConnImpl>& c, const ngtcp2_pkt_hd& hd) {
  // The connection's own id was noted at creation; the peer's chosen one leads here too.
  auto own = std::move(c->cids);
  // register_cid appends each key again, so the list must start empty or the ids would be listed
  // twice.
  c->cids.clear();
  for (const auto& k : own) register_cid(*c, k.bytes.data(), k.len);
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  conns.insert(c);
  c->half_open = true;
  c->admitted_at = now_ts();
  ++half_open_total;
  ++half_open_by_addr[c->addr_key];
  publish_counts();
  c->arm_handshake_deadline(std::min(opts.handshake_timeout, opts.unchecked_handshake_timeout));
  accept_queue.push_back(c);
  accept_waiters.wake_all();
}

// Safe to repeat: the flag lets each connection be subtracted once. An address's entry is erased
// at zero, so the map doesn't grow with every address ever seen.
void Core::leave_half_open(ConnImpl& c) {
  if (!c.half_open) return;
  c.half_open = false;
  --half_open_total;
  auto it = half_open_by_addr.find(c.addr_key);
  if (it != half_open_by_addr.end() && --it->second == 0) half_open_by_addr.erase(it);
  publish_counts();
}

}  // namespace quil::quic::detail
