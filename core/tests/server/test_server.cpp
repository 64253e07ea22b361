// The server object: start, stop and addresses; the ids, clock and small texts the other
// parts share.
#include "server/test_server_impl.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "server/loopback_accept.hpp"

namespace quil::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace server_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; every other byte, UTF-8 included, passes through whatever the
  // locale.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint64_t system_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  // A clock set before 1970 gives 0, since the cast alone would turn a negative count into a huge
  // one.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string iso_time(std::uint64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so concurrent calls share no buffer; 0 seconds gives
  // "1970-01-01T00:00:00Z".
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string random_hex(std::size_t bytes) {
  // The state is one for the whole process, so it has a mutex of its own: Impl::mu guards a single
  // server.
  static std::mutex mu;
  static std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(
                                                          std::chrono::steady_clock::now().time_since_epoch().count());
  std::lock_guard l(mu);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    // One xorshift step per byte, of which the lowest eight bits are used: 0x3f is written as
    // "3f", so the text is twice as long as `bytes`.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const unsigned b = static_cast<unsigned>(state & 0xff);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace server_detail

std::string TestServer::Impl::new_id(const char* prefix) {
  // The counter alone keeps one server's ids apart. With next_id at 1, the prefix "x" gives "x1-"
  // and eight hex digits.
  return std::string(prefix) + std::to_string(next_id++) + "-" + server_detail::random_hex(4);
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.tls_cert_pem.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.tls_cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.tls_key_pem), ssl::context::pem);
  }
  impl_->port = listen_loopback(impl_->acceptor, impl_->options.port);
  impl_->work.emplace(impl_->ioc.get_executor());
  // The loop and the threads hold a plain pointer: a shared one kept inside the io_context would
  // make Impl own itself and never go. stop() joins the threads before Impl can be destroyed.
  spawn_accept_loop(impl_->ioc, impl_->acceptor,
                    [impl = impl_.get()](tcp::socket sock) { return impl->serve_connection(std::move(sock)); });
  for (int i = 0; i < std::max(1, impl_->options.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // The destructor calls stop() again after an explicit one; the second call ends here.
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  {
    // The lock is released before the joins below: a handler still running may be waiting for
    // `mu`, and its thread would then never end.
    std::lock_guard l(impl_->mu);
    for (auto& [dev, v] : impl_->sockets)
      for (auto& s : v) s->drop();
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // Nothing runs on the io_context any more: the listening socket and every open connection
  // are cut here, so a client sees a server that is down (refused or reset), never one that
  // accepts and stays silent.
  error_code ignored;
  // ioc.stop() can leave the posted close unrun, so the acceptor is closed here too; closing it
  // twice does no harm.
  impl_->acceptor.close(ignored);
  std::lock_guard l(impl_->mu);
  for (const auto& [id, fd] : impl_->open_connections) ::shutdown(fd, SHUT_RDWR);
  impl_->open_connections.clear();
  impl_->sockets.clear();
}

std::uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::url() const { return url_with_host("127.0.0.1"); }
std::string TestServer::url_with_host(const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}
std::string TestServer::ws_url() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(impl_->port) + "/v1/ws";
}

}  // namespace quil::test
