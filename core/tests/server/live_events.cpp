// The WebSocket side: upgrades checked against the bearer token, the live sockets of each
// device, the frames devices send, and the server's own messages (which go to sockets only
// once the state lock is released).
#include "server/test_server_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quil::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;
using namespace server_detail;

namespace {

// Takes a WebSocket from upgrade to teardown: serve_ws checks the caller, accepts, registers the
// session under its device, reads until an error and then unregisters it. Sending goes through the
// session's own outbox, emptied by a writer coroutine that runs beside the read loop. The lock mu
// guards the maps of sockets, upgrades and received texts, and cv wakes the waiting test calls
// when sockets or texts change. Messages are gathered in an Outbox under mu and sent after it is
// released, because push takes mu itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Calls from other threads only post work to the socket's executor, holding a shared_ptr so that
// the session lives until the work runs. outbox, want_close and ended have no lock of their own,
// so they must be touched on that executor only. The session must be owned by a shared_ptr before
// any of these methods is called.
template <typename Stream>
struct WsSession : WsHandle, std::enable_shared_from_this<WsSession<Stream>> {
  WsSession(Stream s) : ws(std::move(s)), signal(ws.get_executor()) { signal.expires_at(asio::steady_timer::time_point::max()); }
  // Declared before signal, whose initialiser asks ws for its executor.
  websocket::stream<Stream> ws;
  // Serves as a wake-up, not a clock: its expiry is set to the maximum, and cancel() is what ends
  // a wait.
  asio::steady_timer signal;
  std::deque<std::string> outbox;
  bool want_close = false;
  bool ended = false;

  void push(std::string text) override {
    asio::post(ws.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->outbox.push_back(std::move(text));
      self->signal.cancel();
    });
  }
  void close() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      self->want_close = true;
      self->signal.cancel();
    });
  }
  // Closes the TCP socket with no closing handshake, so the peer sees a broken connection. The
  // pending read in serve_ws then fails and its clean-up runs.
  void drop() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws).close(ignored);
    });
  }

  // The one place that writes messages, since a Beast stream allows a single async_write at a
  // time.
  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    while (!ended) {
      while (!outbox.empty() && !ended) {
        // Moved to a local that lives across the co_await, as the write only refers to the bytes.
        std::string text = std::move(outbox.front());
        outbox.pop_front();
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
        (void)n;
        if (ec) co_return;
      }
      // Reached once the outbox is empty, so texts pushed before close() go out ahead of the close
      // frame. The handshake also ends the read loop in serve_ws.
      if (want_close && !ended) {
        want_close = false;
        co_await ws.async_close(websocket::close_code::normal, kTuple);
        co_return;
      }
      signal.expires_at(asio::steady_timer::time_point::max());
      // A cancel completes the wait with an error code, which is ignored; the loop looks at the
      // state again instead. Nothing is lost if a push came during a write, because the outbox is
      // tested before each wait.
      co_await signal.async_wait(kTuple);
    }
  }
};

}  // namespace

// Only queues the text, once for each of the account's unrevoked devices. The except id leaves out
// one device, such as the one whose own presence changed.
void TestServer::Impl::notify_account_locked(Outbox& out, const std::string& user, const std::string& text,
                                             const std::string& except) {
  for (const auto& id : account_devices_locked(user))
    if (id != except) out.emplace_back(id, text);
}

void TestServer::Impl::send_all(const Outbox& out) {
  for (const auto& [dev, text] : out) push(dev, text);
}

// Copies the handles under mu and posts to them after unlocking. True means that a socket was
// registered, not that the text arrived.
bool TestServer::Impl::push(const std::string& device_id, const std::string& text) {
  std::vector<std::shared_ptr<WsHandle>> targets;
  {
    std::lock_guard l(mu);
    auto it = sockets.find(device_id);
    if (it != sockets.end()) targets = it->second;
  }
  for (auto& t : targets) t->push(text);
  return !targets.empty();
}

template <typename Stream, typename Request>
asio::awaitable<void> TestServer::Impl::serve_ws(Stream s, Request req, const RecordedRequest& r) {
  std::string device_id;
  std::optional<Answer> refusal;
  {
    std::lock_guard l(mu);
    // A planned refusal comes before authentication, so even a valid token is turned away. The
    // count drops after use: times = 2 refuses two upgrades, and 0 still refuses one.
    if (!refusals.empty()) {
      auto& f = refusals.front();
      refusal = Answer{f.status, f.body, f.body.empty() ? "" : "application/json"};
      if (--f.times <= 0) refusals.pop_front();
    } else {
      Caller who;
      if (auto denied = authenticate_locked(r, who)) {
        refusal = *denied;
      } else {
        device_id = who.device;
        // Counted before the answer goes out: a client that has its 101 may ask at once.
        ++upgrades[device_id];
      }
    }
  }
  // Written outside the lock scope, so the coroutine does not suspend while holding mu. The stream
  // has not been moved into a session yet, so this is a plain HTTP answer.
  if (refusal) {
    const std::optional<Fault> no_fault;
    co_await write_answer(s, req.version(), false, *refusal, no_fault);
    error_code ignored;
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(s).close(ignored);
    co_return;
  }
  auto session = std::make_shared<WsSession<Stream>>(std::move(s));
  auto [aec] = co_await session->ws.async_accept(req, kTuple);
  // A failed handshake leaves before registration, so there is no sockets entry to remove.
  if (aec) co_return;
  std::string user;
  Outbox out;
  {
    std::lock_guard l(mu);
    // Registered only after the handshake, so whoever finds the session here can push at once;
    // texts that arrive before the writer starts wait in the outbox.
    sockets[device_id].push_back(session);
    auto& d = devices.at(device_id);
    d.last_seen_at = iso_time(now());
    user = d.user_id;
    if (auto_events) notify_account_locked(out, user, R"({"type":"presence"})", device_id);
  }
  cv.notify_all();
  send_all(out);
  asio::co_spawn(session->ws.get_executor(), session->writer(), asio::detached);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await session->ws.async_read(buf, kTuple);
    (void)n;
    if (ec) break;
    if (session->ws.got_text()) {
      std::string text = beast::buffers_to_string(buf.data());
      std::lock_guard l(mu);
      ws_received[device_id].push_back(text);
      // Parses without exceptions: bad JSON gives a discarded value, which is_object() turns away.
      // The raw text has been recorded by then, so tests see malformed frames too.
      auto j = json::parse(text, nullptr, false);
      if (j.is_object() && j.value("type", "") == "hello" && j.contains("lanAddresses") && j["lanAddresses"].is_array()) {
        auto& d = devices.at(device_id);
        // A pinned list is not overwritten by a hello. Otherwise the new addresses replace the old
        // ones as a whole, and entries that are not strings are skipped.
        if (!d.lan_pinned) {
          d.lan.clear();
          for (const auto& a : j["lanAddresses"])
            if (a.is_string()) d.lan.push_back(a);
        }
      }
    }
    cv.notify_all();
    buf.consume(buf.size());
  }
  // Set before the cancel, so that the woken writer finds it and leaves instead of waiting again.
  session->ended = true;
  session->signal.cancel();
  out.clear();
  {
    std::lock_guard l(mu);
    auto& v = sockets[device_id];
    // Removes this session only; the device may have others. The key stays with an empty vector,
    // which is why device_json_locked tests for emptiness as well as presence.
    std::erase(v, session);
    auto dit = devices.find(device_id);
    if (dit != devices.end()) dit->second.last_seen_at = iso_time(now());
    if (auto_events) notify_account_locked(out, user, R"({"type":"presence"})", device_id);
  }
  cv.notify_all();
  send_all(out);
  error_code ignored;
  beast::get_lowest_layer(session->ws).close(ignored);
}

// The template is defined in a .cpp, so the plain and TLS forms are instantiated here for other
// translation units to link against.
template asio::awaitable<void> TestServer::Impl::serve_ws(tcp::socket, http::request<http::string_body>,
                                                          const RecordedRequest&);
template asio::awaitable<void> TestServer::Impl::serve_ws(ssl::stream<tcp::socket>, http::request<http::string_body>,
                                                          const RecordedRequest&);

std::size_t TestServer::socket_count(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sockets.find(device_id);
  return it == impl_->sockets.end() ? 0 : it->second.size();
}

std::size_t TestServer::upgrades_accepted(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->upgrades.find(device_id);
  return it == impl_->upgrades.end() ? 0 : it->second;
}

// Satisfied by n or more sockets, so n = 0 succeeds at once. The wait releases mu, and false means
// the time ran out first.
bool TestServer::wait_for_sockets(const std::string& device_id, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    auto it = impl_->sockets.find(device_id);
    return (it == impl_->sockets.end() ? 0 : it->second.size()) >= n;
  });
}

bool TestServer::push(const std::string& device_id, const std::string& text) { return impl_->push(device_id, text); }

void TestServer::close_sockets(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> v;
  {
    std::lock_guard l(impl_->mu);
    // Tested with count first, since operator[] would add an entry for an unknown device.
    if (impl_->sockets.count(device_id)) v = impl_->sockets[device_id];
  }
  for (auto& s : v) s->close();
}

void TestServer::drop_sockets(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> v;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->sockets.count(device_id)) v = impl_->sockets[device_id];
  }
  for (auto& s : v) s->drop();
}

void TestServer::refuse_upgrades(unsigned status, std::string body, int times) {
  std::lock_guard l(impl_->mu);
  impl_->refusals.push_back(Impl::Refusal{status, std::move(body), times});
}

std::vector<std::string> TestServer::ws_messages(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->ws_received.find(device_id);
  return it == impl_->ws_received.end() ? std::vector<std::string>{} : it->second;
}

// Texts received before the call count as well, so an old match returns at once. pred runs with mu
// held and must not call server methods that lock it.
bool TestServer::wait_for_ws_message(const std::string& device_id, const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    auto it = impl_->ws_received.find(device_id);
    if (it == impl_->ws_received.end()) return false;
    for (const auto& m : it->second)
      if (pred(m)) return true;
    return false;
  });
}

}  // namespace quil::test
