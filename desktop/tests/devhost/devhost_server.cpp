#include "devhost/devhost_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/ipc_script.hpp"
#include "server/loopback_accept.hpp"

namespace quil::desktop::devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
// Deliveries a page may have waiting; past this the page is cut off (its stream ends)
// rather than let memory grow for a page that never reads.
constexpr std::size_t kMaxQueued = 200000;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Goes through all bytes even after a difference, so the time taken does not tell how much of the
// value matched. Only a different length returns early.
bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the query into decoded names and values. "/x?a=1&b&a=2#c" gives a = "1" and b = "": the
// fragment is cut, a name without "=" gets an empty value, and the first of repeated names wins
// because emplace does not overwrite. Splitting comes before decoding, so an encoded "&" or "="
// stays part of its value.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::string cookie_of(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size check comes first so that reading the character after the name stays in range. That
    // character must be "=", or "quil_secret2=x" would be taken for "quil_secret".
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return {};
}

Response make_response(const Request& req, http::status status, std::string content_type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// A page of the browser: its place in the event hub and the deliveries not yet streamed.
struct PageSlot {
  std::uint64_t hub_page = 0;
  // Guards the queue, the flag and wake, which the hub's callback and the stream may touch from
  // different threads.
  std::mutex mu;
  std::deque<std::string> queue;
  bool overflowed = false;
  std::function<void()> wake;  // set while a stream is open
};

// An answer that may come from any thread, awaited on the connection's strand.
struct PendingAnswer {
  std::mutex mu;
  bool done = false;
  bool ok = false;
  std::string json;
};

}  // namespace

struct DevHostServer::Impl {
  DevHostOptions options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::string origin;
  std::string script;
  std::atomic<bool> stopped{false};

  std::mutex pages_mu;
  std::map<std::string, std::shared_ptr<PageSlot>> pages;

  // Finds the slot of a token, or makes it and registers it with the event hub. A command call or
  // the stream may come first; messages sent before the stream opens wait in the queue.
  std::shared_ptr<PageSlot> page_for(const std::string& token) {
    std::lock_guard l(pages_mu);
    auto it = pages.find(token);
    if (it != pages.end()) return it->second;
    auto slot = std::make_shared<PageSlot>();
    // The callback is handed to the hub, so a strong pointer in it would keep a dropped slot
    // alive. With the weak one, late messages are simply ignored.
    std::weak_ptr<PageSlot> weak = slot;
    slot->hub_page = options.bridge->events()->add_page([weak](std::string message) {
      auto s = weak.lock();
      if (!s) return;
      std::function<void()> wake;
      {
        std::lock_guard l(s->mu);
        if (s->queue.size() >= kMaxQueued) s->overflowed = true;
        if (!s->overflowed) s->queue.push_back(std::move(message));
        wake = s->wake;
      }
      if (wake) wake();
    });
    pages.emplace(token, slot);
    return slot;
  }

  void drop_page(const std::string& token, const std::shared_ptr<PageSlot>& slot) {
    {
      std::lock_guard l(pages_mu);
      auto it = pages.find(token);
      // By the time a stream ends, its token may belong to a newer slot, which must stay.
      if (it != pages.end() && it->second == slot) pages.erase(it);
    }
    options.bridge->events()->remove_page(slot->hub_page);
  }

  // The secret may come in a header, in the cookie set by /__quil/auth or in the query; one match
  // is enough.
  bool authorised(const Request& req) const {
    if (auto h = req.find("X-Quil-Secret"); h != req.end() && equal_secret(h->value(), options.secret)) return true;
    if (auto c = req.find(http::field::cookie); c != req.end() &&
                                                 equal_secret(cookie_of(c->value(), "quil_secret"), options.secret))
      return true;
    auto q = query_of(req.target());
    if (auto s = q.find("secret"); s != q.end() && equal_secret(s->second, options.secret)) return true;
    return false;
  }

  // Sessions do not hold the Impl: it owns the io_context, whose destruction ends them.
  asio::awaitable<void> serve(tcp::socket sock) {
    auto ex = sock.get_executor();
    beast::tcp_stream stream(std::move(sock));
    // Kept across requests, as a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      if (ec) co_return;
      Request req = parser.release();
      std::string target(req.target());
      std::string path = target.substr(0, target.find_first_of("?#"));

      // The stream takes over the connection for good, so serve() ends with it. Without the secret
      // the request falls through to handle(), which answers 403.
      if (req.method() == http::verb::get && path == "/__quil/events" && authorised(req)) {
        co_await stream_events(stream, req);
        co_return;
      }
      auto handled = handle(req, path, ex);
      Response res = co_await std::move(handled);
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      (void)wn;
      if (wec || !keep) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<Response> handle(const Request& req, const std::string& path, asio::any_io_executor ex) {
    // Placed before the general check, because a browser has no cookie yet at this point. The
    // right secret in the query gives a 303 to "/" with the cookie, which authorises the requests
    // that follow.
    if (path == "/__quil/auth" && req.method() == http::verb::get) {
      auto q = query_of(req.target());
      auto s = q.find("secret");
      if (s == q.end() || !equal_secret(s->second, options.secret))
        co_return make_response(req, http::status::forbidden, "text/plain", "forbidden");
      Response res = make_response(req, http::status::see_other, "text/plain", "");
      res.set(http::field::set_cookie, "quil_secret=" + options.secret + "; Path=/; HttpOnly; SameSite=Strict");
      res.set(http::field::location, "/");
      co_return res;
    }
    if (!authorised(req)) co_return make_response(req, http::status::forbidden, "text/plain", "forbidden");

    if (path == "/__quil/init.js" && req.method() == http::verb::get)
      co_return make_response(req, http::status::ok, "text/javascript", script);

    constexpr std::string_view kInvoke = "/__quil/invoke/";
    if (path.compare(0, kInvoke.size(), kInvoke) == 0) {
      if (req.method() != http::verb::post)
        co_return make_response(req, http::status::method_not_allowed, "text/plain", "POST only");
      auto answer = invoke(req, percent_decode(std::string_view(path).substr(kInvoke.size())), ex);
      co_return co_await std::move(answer);
    }

    constexpr std::string_view kTest = "/__quil/test/";
    if (path.compare(0, kTest.size(), kTest) == 0) {
      ControlAnswer a{404, "\"no such control\""};
      if (options.controls)
        a = options.controls(path.substr(kTest.size()), std::string(req.method_string()), req.body());
      co_return make_response(req, static_cast<http::status>(a.status), "application/json", a.json);
    }

    if (req.method() != http::verb::get)
      co_return make_response(req, http::status::method_not_allowed, "text/plain", "GET only");
    AssetAnswer asset = resolve_asset(*options.assets, std::string_view(req.target()));
    if (!asset.asset) co_return make_response(req, http::status::not_found, "text/plain", asset.error);
    ResolvedAsset& a = *asset.asset;
    Response res = make_response(req, http::status::ok, a.content_type, std::string(a.bytes.begin(), a.bytes.end()));
    if (a.csp) res.set("Content-Security-Policy", *a.csp);
    co_return res;
  }

  asio::awaitable<Response> invoke(const Request& req, std::string name, asio::any_io_executor ex) {
    Caller caller;
    caller.window_label = "main";
    auto o = req.find(http::field::origin);
    // The Origin header must equal the server's own origin exactly. A request without the header
    // counts as Remote and is not given a page.
    caller.origin = (o != req.end() && o->value() == origin) ? CallOrigin::Local : CallOrigin::Remote;
    std::string token;
    if (auto p = req.find("X-Quil-Page"); p != req.end()) token = std::string(p->value());
    if (!token.empty() && caller.origin == CallOrigin::Local) caller.page = page_for(token)->hub_page;

    InvokePayload payload;
    auto type = req.find(http::field::content_type);
    if (type != req.end() && type->value().starts_with("application/octet-stream"))
      payload.body = std::vector<std::uint8_t>(req.body().begin(), req.body().end());
    else
      payload.body = req.body();

    // Shared with the callback, which may run on another thread or after this coroutine is gone.
    auto pending = std::make_shared<PendingAnswer>();
    auto signal = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    options.bridge->call(caller, std::move(name), std::move(payload), [pending, signal, ex](bool ok, std::string json) {
      {
        std::lock_guard l(pending->mu);
        pending->done = true;
        pending->ok = ok;
        pending->json = std::move(json);
      }
      // The timer is only a signal: it does not expire by itself, and cancelling it ends the wait.
      // The cancel is posted to the connection's strand because a timer must not be used from two
      // threads at once. It can run only once the coroutine has suspended, so an answer arriving
      // between the check of done and the wait is not lost.
      asio::post(ex, [signal] { signal->cancel(); });
    });
    for (;;) {
      {
        std::lock_guard l(pending->mu);
        if (pending->done) break;
      }
      auto [ec] = co_await signal->async_wait(kTuple);
      (void)ec;
    }
    std::lock_guard l(pending->mu);
    co_return make_response(req, pending->ok ? http::status::ok : http::status::unprocessable_entity,
                            "application/json", pending->json);
  }

  asio::awaitable<void> stream_events(beast::tcp_stream& stream, const Request& req) {
    auto q = query_of(req.target());
    std::string token = q.count("page") ? q["page"] : std::string();
    if (token.empty()) {
      Response res = make_response(req, http::status::bad_request, "text/plain", "page missing");
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }
    auto ex = stream.get_executor();
    auto slot = page_for(token);
    auto signal = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      // Set before the first look at the queue, so a message is either found there or wakes the
      // wait.
      std::lock_guard l(slot->mu);
      slot->wake = [signal, ex] { asio::post(ex, [signal] { signal->cancel(); }); };
    }
    // Written by hand because the stream has no known length; closing the connection marks its
    // end. The line starting with a colon is an event-stream comment, which clients ignore.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: stream\n\n";
    auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(head), kTuple);
    (void)hn;
    bool open = !hec;
    while (open && !stopped) {
      std::deque<std::string> batch;
      {
        std::lock_guard l(slot->mu);
        if (slot->overflowed) break;
        batch.swap(slot->queue);
      }
      if (batch.empty()) {
        // A heartbeat now and then finds a closed stream.
        signal->expires_after(std::chrono::seconds(10));
        auto [ec] = co_await signal->async_wait(kTuple);
        // No error means that ten seconds passed without a message. A wake-up cancels the timer,
        // which gives an error and leads straight back to the queue.
        if (!ec) {
          std::string beat = ": beat\n\n";
          auto [bec, bn] = co_await asio::async_write(stream.socket(), asio::buffer(beat), kTuple);
          (void)bn;
          open = !bec;
        }
        continue;
      }
      std::string out;
      for (const auto& m : batch) {
        std::size_t start = 0;
        // A data line cannot contain a line break, so each line of the message gets its own "data:
        // ". "a\nb" becomes "data: a", "data: b" and a blank line that ends the event. Because of
        // the <=, an empty message still yields one data line.
        while (start <= m.size()) {
          auto nl = m.find('\n', start);
          out += "data: ";
          out.append(m, start, nl == std::string::npos ? std::string::npos : nl - start);
          out += '\n';
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        out += '\n';
      }
      auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(out), kTuple);
      (void)wn;
      open = !wec;
    }
    {
      std::lock_guard l(slot->mu);
      slot->wake = nullptr;
    }
    // The page ends with its stream: what is still queued is not kept, and the same token later
    // starts with a new slot and hub registration.
    drop_page(token, slot);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

// The port is known only once listening has begun and the origin is built from it, so both come
// before the accept loop, whose requests are compared with that origin.
DevHostServer::DevHostServer(DevHostOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = ipc_script_http(impl_->options.secret);
  impl_->port = quil::test::listen_loopback(impl_->acceptor, impl_->options.port);
  impl_->origin = "http://127.0.0.1:" + std::to_string(impl_->port);
  impl_->work.emplace(impl_->ioc.get_executor());
  // Each connection runs on its socket's strand.
  quil::test::spawn_accept_loop(impl_->ioc, impl_->acceptor,
                                [impl = impl_.get()](tcp::socket sock) { return impl->serve(std::move(sock)); });
  // At least one thread runs, even for a count of zero or less. The threads hold a plain pointer
  // to the Impl, which stays valid because stop() joins them before the destructor releases it.
  for (int i = 0; i < std::max(1, impl_->options.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

DevHostServer::~DevHostServer() { stop(); }

std::uint16_t DevHostServer::port() const { return impl_->port; }
std::string DevHostServer::base_url() const { return impl_->origin + "/"; }

// A second call returns at once, so the destructor may follow an explicit stop(). It must not be
// called from one of the server's own threads, since a thread cannot join itself.
void DevHostServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->work.reset();
  // Makes run() return without waiting for open connections; their suspended coroutines are
  // destroyed with the io_context.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

}  // namespace quil::desktop::devhost
