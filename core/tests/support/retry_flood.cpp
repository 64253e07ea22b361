#include "support/retry_flood.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quil::test {

namespace {

constexpr std::size_t kCidLen = 18;
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-SIGN-ALL:+SIGN-EDDSA-ED25519";
constexpr char kAlpn[] = "quil/1";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

void fill_random(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(rng()());
}

// One handshake of the attacker: a client connection that lives until its Retry is answered.
struct Attempt {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  ngtcp2_tstamp started = 0;
  ~Attempt() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<Attempt*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

std::unique_ptr<Attempt> start_attempt(const sockaddr_in& local, const sockaddr_in& remote,
                                       gnutls_certificate_credentials_t cred, gnutls_priority_t prio) {
  auto a = std::make_unique<Attempt>();
  a->local = local;
  a->remote = remote;
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;
  params.initial_max_data = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  fill_random(dcid.data, kCidLen);
  fill_random(scid.data, kCidLen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&a->local);
  path.local.addrlen = sizeof a->local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&a->remote);
  path.remote.addrlen = sizeof a->remote;
  if (ngtcp2_conn_client_new(&a->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             a.get()) != 0)
    return nullptr;
  if (gnutls_init(&a->tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) return nullptr;
  if (gnutls_priority_set(a->tls, prio) < 0) return nullptr;
  if (ngtcp2_crypto_gnutls_configure_client_session(a->tls) != 0) return nullptr;
  a->ref.get_conn = conn_of;
  a->ref.user_data = a.get();
  gnutls_session_set_ptr(a->tls, &a->ref);
  if (gnutls_credentials_set(a->tls, GNUTLS_CRD_CERTIFICATE, cred) < 0) return nullptr;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
  gnutls_alpn_set_protocols(a->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_server_name_set(a->tls, GNUTLS_NAME_DNS, "quil", 4);
  ngtcp2_conn_set_tls_native_handle(a->conn, a->tls);
  a->started = now_ns();
  return a;
}

// Writes what the connection has to send now (its Initial) and sends it from `fd`.
bool send_pending(Attempt& a, int fd) {
  std::array<std::uint8_t, 1452> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(a.conn, &ps.path, &pi, buf.data(), buf.size(), now_ns());
  if (n <= 0) return false;
  return ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&a.remote),
                  sizeof a.remote) == n;
}

}  // namespace

RetryFlood::RetryFlood(Options options) : opts_(std::move(options)), thread_([this] { run(); }) {}

RetryFlood::~RetryFlood() { stop(); }

void RetryFlood::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void RetryFlood::run() {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_priority_init2(&prio, kPriority, nullptr, 0);

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(opts_.target.port());
  target.sin_addr.s_addr = htonl(opts_.target.address().to_v4().to_uint());

  struct Source {
    int fd = -1;
    sockaddr_in addr{};
    // Attempts waiting for their Retry, by their own (source) connection id.
    std::map<std::string, std::unique_ptr<Attempt>> waiting;
  };
  std::vector<Source> sources(static_cast<std::size_t>(opts_.addresses));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    s.addr.sin_family = AF_INET;
    s.addr.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(opts_.first_address + static_cast<int>(i)));
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr);
    socklen_t len = sizeof s.addr;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len);
  }

  const auto interval = std::chrono::duration<double>(1.0 / opts_.handshakes_per_second);
  const auto begin = std::chrono::steady_clock::now();
  std::uint64_t made = 0;
  std::size_t next = 0;
  std::array<std::uint8_t, 2048> buf{};
  while (!stop_) {
    // New handshakes, at the pace asked, round robin over the addresses.
    const auto due = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - begin) / interval);
    while (made < due && !stop_) {
      Source& s = sources[next++ % sources.size()];
      ++made;
      auto a = start_attempt(s.addr, target, cred, prio);
      if (!a || !send_pending(*a, s.fd)) continue;
      started_.fetch_add(1);
      std::array<ngtcp2_cid, 4> ids{};
      const std::size_t n = ngtcp2_conn_get_scid(a->conn, ids.data());
      if (n == 0) continue;
      s.waiting.emplace(std::string(reinterpret_cast<const char*>(ids[0].data), ids[0].datalen), std::move(a));
    }
    // Answers: a Retry gets the Initial with its token, then the handshake is left to starve.
    for (Source& s : sources) {
      for (;;) {
        const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), static_cast<std::size_t>(got), kCidLen) != 0) continue;
        auto it = s.waiting.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        if (it == s.waiting.end()) continue;
        Attempt& a = *it->second;
        const bool retry = (buf[0] & 0xf0) == 0xf0;  // long header, type Retry
        if (retry) {
          ngtcp2_path path{};
          path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&a.local);
          path.local.addrlen = sizeof a.local;
          path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&a.remote);
          path.remote.addrlen = sizeof a.remote;
          ngtcp2_pkt_info pi{};
          if (ngtcp2_conn_read_pkt(a.conn, &path, &pi, buf.data(), static_cast<std::size_t>(got), now_ns()) == 0 &&
              send_pending(a, s.fd))
            answered_.fetch_add(1);
        }
        s.waiting.erase(it);
      }
      const ngtcp2_tstamp old = now_ns() - 1'000'000'000ull;
      std::erase_if(s.waiting, [old](const auto& kv) { return kv.second->started < old; });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (Source& s : sources) {
    s.waiting.clear();
    ::close(s.fd);
  }
  gnutls_priority_deinit(prio);
  gnutls_certificate_free_credentials(cred);
}

}  // namespace quil::test
