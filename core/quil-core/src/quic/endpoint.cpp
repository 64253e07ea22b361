// The endpoint itself: binding its socket with the device's credentials, connecting,
// accepting and closing; and the device endpoint built from a seed, with the way a peer is
// named from its certificate.
#include <sodium.h>

#include "quic/endpoint_internal.hpp"
#include "quic/tls_keys.hpp"

namespace quil::quic {

namespace detail {
namespace {

// TLS 1.3 only, Ed25519 the only signature scheme, GnuTLS's default suites with AES-128-GCM
// put first (the cheapest per byte where the CPU has AES instructions), and X25519 the one
// key-exchange group: with several, a client makes a key share for each of two of them (a
// P-256 one costs more than the rest of the handshake's key work), and every QUIC stack has
// X25519. The peer checks rest on the signatures, which this does not touch.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519";

}  // namespace
}  // namespace detail

using detail::ConnImpl;
using detail::Core;
using detail::strand_step;
using detail::wait_established;
using detail::WaitList;

// ---- Endpoint -----------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor ex, const udp::endpoint& address,
                                Credentials credentials,
                                std::shared_ptr<const DeviceDirectory> directory,
                                TransportOptions options) {
  auto core = std::make_shared<Core>(ex, std::move(options), std::move(directory));
  if (core->opts.protection_threads > 0) core->pool = detail::ProtectionPool::shared(core->opts.protection_threads);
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
  // A peer's closed port then ends our attempt to dial it at once (best effort: without it
  // the attempt waits for its time limit).
  (void)detail::enable_error_queue(fd, address.protocol() == udp::v6());
  if (core->pool) {
    // The pipelines call back from the pool's threads, which must never hold the endpoint:
    // its last holder would end it there, inside the pipeline's lock. The strand is only
    // posted to while the endpoint is open (closing clears the callbacks first).
    std::weak_ptr<detail::Core> weak = core;
    auto strand = core->strand;
    core->txp = std::make_shared<detail::TxPipeline>(
        core->pool, fd, detail::kPipelineBatches, core->txbuf.size(), [weak, strand] {
          asio::post(strand, [weak] {
            if (auto c = weak.lock()) c->on_tx_room();
          });
        });
    core->rxp = std::make_shared<detail::RxPipeline>(core->pool, detail::kPipelineRounds, [weak, strand] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->on_round_ready();
      });
    });
  }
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
