/*
 * Serves the configured routes over TLS with blocking calls: one thread accepts connections and
 * hands each to a thread of its own, which reads requests, records them and writes the answer of
 * the matching route. The mutex guards the routes, the recorded requests, the stop flag, the open
 * descriptors and the list of threads, since tests change routes and read requests while
 * connections are being served. Stopping depends on order: the flag is set, blocked sockets and
 * waits are woken, the accept thread is joined, and only then the connection threads.
 */
#include "https_server.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/test_server.hpp"

namespace quil::desktop::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Written before the accept thread starts and not changed afterwards, so it is read without the
  // lock.
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  // Signals stopping, to connections that stall or pause between chunks.
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Route> routes;
  std::vector<SeenRequest> seen;
  // Lets the destructor interrupt reads that block. serve() erases its entry while its socket is
  // still open, so a number found here under the lock has not been reused for something else.
  std::set<int> open_fds;
  std::vector<std::thread> connections;

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // Tested under the lock, after accept has returned: the last connection made by the
      // destructor ends the loop here, and no thread is added once stopping is set.
      if (stopping) return;
      if (ec) continue;
      // The descriptor is read before the socket is moved into its thread; the move keeps the same
      // number.
      open_fds.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Answers requests on one connection until a read or write fails or the server stops. A failed
  // handshake skips the loop and goes straight to the clean-up at the end.
  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // Outlives the single request, because a read may take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) break;
      SeenRequest s;
      s.method = std::string(req.method_string());
      s.path = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      Route route;
      bool found = false;
      {
        // Records the request and copies its route in one step, so set() can replace the route
        // while this answer is still being written.
        std::lock_guard lock(mu);
        seen.push_back(s);
        auto it = routes.find(s.path);
        if (it != routes.end()) {
          route = it->second;
          found = true;
        }
      }
      if (!found) route = Route{404, "", "text/plain", 0, false, {}, {}};
      if (route.stall) {
        // Holds the connection open without a byte of answer; only the destructor ends this wait.
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping; });
        break;
      }
      if (route.chunk == 0) {
        http::response<http::string_body> res{static_cast<http::status>(route.status), 11};
        res.set(http::field::content_type, route.content_type);
        // set replaces a field of the same name, so a route can override the content type given
        // above.
        for (const auto& [name, value] : route.headers) res.set(name, value);
        res.body() = route.body;
        // Adds the Content-Length from the size of the body.
        res.prepare_payload();
        http::write(stream, res, ec);
      } else {
        http::response<http::empty_body> res{static_cast<http::status>(route.status), 11};
        res.set(http::field::content_type, route.content_type);
        for (const auto& [name, value] : route.headers) res.set(name, value);
        res.chunked(true);
        // Only the header goes through the serializer; the chunks are written by hand so that a
        // pause can fall between them.
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(stream, sr, ec);
        // A body of 10 bytes with a chunk of 4 goes out as 4, 4 and 2. An empty body goes straight
        // to the closing chunk.
        for (std::size_t at = 0; !ec && at < route.body.size(); at += route.chunk) {
          if (at > 0 && route.pause.count() > 0) {
            std::unique_lock lock(mu);
            // True only when the server is stopping, so a long pause does not delay the
            // destructor.
            if (cv.wait_for(lock, route.pause, [this] { return stopping; })) break;
          }
          auto piece = asio::buffer(route.body.data() + at, std::min(route.chunk, route.body.size() - at));
          asio::write(stream, http::make_chunk(piece), ec);
        }
        if (!ec) asio::write(stream, http::make_chunk_last(), ec);
      }
    }
    std::lock_guard lock(mu);
    open_fds.erase(fd);
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  auto pki = quil::test::make_test_pki({"IP:127.0.0.1"});
  ca_pem_ = pki.ca_pem;
  impl_->tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, so several servers can run side by side; the number
  // chosen is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last: the certificate, the port and the listening socket must be ready before a client
  // is accepted.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shuts the connection down without closing it, which wakes a blocked read while the
    // descriptor still belongs to its thread.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Wake the blocking accept with one last connection.
  {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Joined before the list is taken, so the list can no longer grow.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock and joined without it: serve() needs the mutex to finish, so
    // joining while holding it would deadlock.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Applies from the next request for this path, on connections already open too.
void HttpsServer::set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace quil::desktop::test
