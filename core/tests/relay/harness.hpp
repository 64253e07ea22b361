// What the relay tests share: the test server with this device and a sender device of the
// same account, this device's real keys, its API client and CoreClient, an io_context on a
// few threads, and an event recorder.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "client/client.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/stream.hpp"
#include "records/event.hpp"
#include "records/file_meta.hpp"
#include "records/transfer.hpp"
#include "relay/live_session.hpp"
#include "server/test_server.hpp"
#include "support/temp_dir.hpp"
#include "util/blocking_pool.hpp"

namespace quil::relay::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quil::test::TestServer;

// Every event with the time it arrived.
class Events {
 public:
  struct Entry {
    Clock::time_point at;
    CoreEvent event;
  };

  EventSink sink() {
    // The returned function keeps a bare pointer to this recorder, so the recorder must outlive
    // every session that holds the sink. The fixture gets this by stopping its loop in TearDown,
    // before any member is destroyed.
    return [this](CoreEvent e) {
      // The time is read with the lock held, so the order of the vector and the order of the times
      // agree even when several loop threads report at once. Tests rely on that when they subtract
      // one entry's time from a later one's.
      std::lock_guard l(mu_);
      entries_.push_back({Clock::now(), std::move(e)});
      cv_.notify_all();
    };
  }

  std::vector<Entry> entries() const {
    // Gives a copy, so a test can walk it without the lock while the loop threads go on appending.
    std::lock_guard l(mu_);
    return entries_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.emplace_back(e.event.type());
    return out;
  }
  template <class K>
  std::vector<K> all() const {
    std::vector<K> out;
    for (const auto& e : entries())
      if (const auto* k = e.event.get<K>()) out.push_back(*k);
    return out;
  }
  template <class K>
  std::size_t count() const {
    return all<K>().size();
  }
  // Waits until pred(entries) holds.
  bool wait(const std::function<bool(const std::vector<Entry>&)>& pred, std::chrono::milliseconds timeout = 5s) const {
    // The predicate runs with the mutex held and the mutex is not recursive: it must look only at
    // the vector it is given and never call entries(), all() or count(). When time runs out, the
    // result is the predicate's last value.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(entries_); });
  }
  template <class K>
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    return wait(
        [n](const std::vector<Entry>& es) {
          std::size_t c = 0;
          for (const auto& e : es) c += e.event.is<K>() ? 1 : 0;
          // Counts from the start of the recording, not from this call, and more than n also
          // passes. A test that wants one further event after the first asks for 2, and a test
          // that needs an exact number checks count() afterwards.
          return c >= n;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// An io_context served by a few threads for the whole test.
class Loop {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it the threads
  // would end before the first coroutine is spawned. The threads start in the body, when the
  // context and the guard already exist.
  explicit Loop(int threads = 3) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // A test may already have called stop(). The second call finds no joinable thread and does no
  // harm.
  ~Loop() { stop(); }
  void stop() {
    work_.reset();
    // Stopping drops queued handlers instead of running them, so a coroutine still suspended never
    // finishes. Whatever waits for one, such as CancellableRun::cancel(), has to come before this.
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // Pool work of a transfer still under way may hand its result to this context: it goes
    // before the context does.
    quil::wait_for_blocking_work();
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> a) {
    // Wrapping the result in an optional lets T be a type without a default constructor. The
    // lambda captures nothing and takes the task as a parameter, so the task lives in the
    // coroutine frame and not in the lambda object, which is gone by the time the coroutine
    // resumes.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    // Blocks the caller until the task ends and rethrows what it threw. Call it from the test's
    // thread while the loop runs: on a loop thread it would take away one of the threads that have
    // to do the work.
    return std::move(*asio::co_spawn(asio::make_strand(io_), wrapped(std::move(a)), asio::use_future).get());
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A spawned task that ends with a CoreError (a live session, a receiver) and can be
// cancelled; its result when it returned.
class CancellableRun {
 public:
  CancellableRun(asio::io_context& io, asio::awaitable<CoreError> task) : strand_(asio::make_strand(io)) {
    // A shared future can be read repeatedly, so result() and finished() may be called in any
    // order and more than once.
    future_ = promise_.get_future().share();
    asio::co_spawn(strand_, wrap(std::move(task)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr ep, std::optional<CoreError> e) {
                     // Cancellation reaches this handler as an exception, and so does any other
                     // throw; both become nullopt. Only a task that returned leaves an error to
                     // read.
                     promise_.set_value(ep ? std::nullopt : std::move(e));
                   }));
  }
  // The completion handler writes to this object's promise, so destruction first cancels the task
  // and waits for it.
  ~CancellableRun() { cancel(); }

  // The error it returned; nullopt while it runs (after `wait`) or when it was cancelled.
  std::optional<CoreError> result(std::chrono::milliseconds wait = 5s) {
    if (future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  bool finished() const { return future_.wait_for(0s) == std::future_status::ready; }
  void cancel() {
    if (finished()) return;
    // The signal must not be emitted while the coroutine is using its slot on another thread;
    // posting to the task's own strand puts the emit between two of its steps. Terminal is the
    // kind of cancellation that a spawned coroutine accepts by default.
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    future_.wait_for(5s);
  }

 private:
  // co_spawn needs a default-constructible result.
  static asio::awaitable<std::optional<CoreError>> wrap(asio::awaitable<CoreError> inner) {
    co_return std::optional<CoreError>(co_await std::move(inner));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::promise<std::optional<CoreError>> promise_;
  std::shared_future<std::optional<CoreError>> future_;
};

// A running live session.
class SessionRun : public CancellableRun {
 public:
  SessionRun(asio::io_context& io, std::shared_ptr<client::CoreClient> client, std::string device_id, EventSink sink,
             LiveSessionOptions options)
      : CancellableRun(io, run_live_session(std::move(client), std::move(device_id), std::move(sink), std::move(options))) {}
};

// Polls until pred() holds or the time is up; gives pred().
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    // Checks once more at the deadline, so a condition that came true during the last sleep still
    // counts. The predicate runs at least once, even with a time-out of zero.
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::shared_ptr<crypto::DeviceIdentity> make_identity() {
  return std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
}

// The relay payload of a plaintext: prefix, sealed segments.
inline std::string seal_payload(const crypto::Secret32& key, std::string_view plain) {
  crypto::RelayEncryptor enc(key);
  std::string out(reinterpret_cast<const char*>(enc.prefix().data()), enc.prefix().size());
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::size_t off = 0;
  // Strictly greater, so the closing segment is empty only for an empty plaintext. With a segment
  // length L, 2L bytes give one seal_next of L and one seal_last of L; an empty plaintext skips
  // the loop and seals one empty last segment.
  while (plain.size() - off > crypto::kStreamSegmentLen) {
    auto s = enc.seal_next(bytes(plain.substr(off, crypto::kStreamSegmentLen)));
    EXPECT_TRUE(s.ok());
    out.append(reinterpret_cast<const char*>(s->data()), s->size());
    off += crypto::kStreamSegmentLen;
  }
  auto last = enc.seal_last(bytes(plain.substr(off)));
  EXPECT_TRUE(last.ok());
  out.append(reinterpret_cast<const char*>(last->data()), last->size());
  return out;
}

inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  // With the default seed the bytes run 7, 138, 18 and so on, repeating every 251. As 251 does not
  // divide 65536, blocks at that distance start differently (7, then 19), so swapped or repeated
  // blocks show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// The test server, this device ("me") and a sender device of the same account.
class RelayFixture : public ::testing::Test {
 public:
  TestServer server;
  quil::test::TempDir dir;
  Loop loop;
  Events events;
  std::shared_ptr<crypto::DeviceIdentity> identity = make_identity();
  std::shared_ptr<crypto::DeviceIdentity> sender_identity = make_identity();
  std::string user_id;
  TestServer::Tokens me;
  TestServer::Tokens sender;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<client::CoreClient> client;

  std::filesystem::path downloads() const { return dir / "downloads"; }

  void SetUp() override {
    user_id = server.add_account("me@example.com", "pw", "Me");
    TestServer::DeviceSeed mine;
    mine.user_id = user_id;
    mine.name = "This device";
    mine.sign_public_key = identity->sign_public_key_text();
    mine.enc_public_key = identity->enc_public_key_text();
    me = server.add_device(mine);
    TestServer::DeviceSeed other;
    other.user_id = user_id;
    other.name = "Sender";
    other.sign_public_key = sender_identity->sign_public_key_text();
    other.enc_public_key = sender_identity->enc_public_key_text();
    sender = server.add_device(other);
    std::filesystem::create_directories(downloads());

    api = make_api(server.url(), me);
    client::ClientOptions o;
    o.download_dir = downloads();
    o.lan_timeout = 1s;
    // Port 0 lets the system pick a free one, so tests running side by side do not collide, and
    // the loopback address keeps the traffic on this machine.
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = false;
    auto c = loop.run(client::start_client(o, api, identity));
    ASSERT_TRUE(c.ok()) << c.error();
    client = std::move(*c);
    // Tests compare absolute request counts, so whatever the client's start sent must not be among
    // them.
    server.clear_requests();
  }

  void TearDown() override {
    // The session goes first because its destructor needs a running loop to deliver the
    // cancellation; with the loop stopped it would sit out its whole five seconds.
    session_.reset();
    loop.stop();
  }

  static std::shared_ptr<api::ApiClient> make_api(const std::string& server_url, const TestServer::Tokens& t,
                                                  api::ApiOptions options = {}) {
    Session s;
    s.server_url = server_url;
    s.user_id = t.user_id;
    s.device_id = t.device_id;
    s.access_token = t.access_token;
    s.refresh_token = t.refresh_token;
    // The server states a lifetime in seconds while the session holds a point in time: a lifetime
    // of 900 becomes now + 900.
    s.access_expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + t.expires_in;
    return api::ApiClient::from_session(std::move(s), std::nullopt, std::move(options));
  }

  // Fast timings for the tests.
  static LiveSessionOptions fast() {
    LiveSessionOptions o;
    // Ten seconds is longer than the usual five-second waits, so periodic pings and polls do not
    // disturb the counts. Tests about the periods shorten them.
    o.ping_period = 10s;
    o.poll_period = 10s;
    o.first_backoff = 50ms;
    o.max_backoff = 400ms;
    o.handshake_timeout = 1s;
    o.transfers.download.first_retry_wait = 5ms;
    return o;
  }

  SessionRun& start_session(LiveSessionOptions o = fast()) {
    // On a second call the new session is built before the old one is cancelled, so the two
    // overlap for a moment.
    session_ = std::make_unique<SessionRun>(loop.io(), client, me.device_id, events.sink(), std::move(o));
    return *session_;
  }
  SessionRun& session() { return *session_; }

  // A relay transfer from the sender to this device, with its metadata sealed for `to_key`
  // (this device's key by default) and its payload stored on the server.
  struct Seeded {
    std::string id;
    crypto::Secret32 key;
  };
  Seeded seed_relay(const FileMeta& meta, std::optional<std::string> payload_plain = std::nullopt,
                    const crypto::DeviceIdentity* to = nullptr, const std::string& state = "uploaded") {
    // Only the key changes with `to`; the transfer still names this device as its receiver.
    // Another identity therefore gives metadata that this device's key was not used for.
    const auto& recipient = to ? *to : *identity;
    auto wrapped = crypto::wrap_metadata(recipient.enc_public_key(), meta);
    EXPECT_TRUE(wrapped.ok());
    TestServer::TransferSeed t;
    t.from_device_id = sender.device_id;
    t.to_device_id = me.device_id;
    t.mode = "relay";
    t.state = state;
    t.size = meta.size;
    t.encrypted_meta = wrapped->encrypted_meta;
    // The key that sealing the metadata produced also seals the payload, which ties the two
    // together. Without a payload the server has the transfer but no blob.
    Seeded s{server.add_transfer(t), wrapped->file_key};
    if (payload_plain) server.put_blob(s.id, seal_payload(s.key, *payload_plain));
    return s;
  }

  // The server's JSON of a transfer as a "transfer.ready" message.
  std::string ready_message(const std::string& id) {
    auto t = server.transfer(id);
    EXPECT_TRUE(t.has_value());
    nlohmann::json m{{"type", "transfer.ready"}, {"transfer", *t}};
    return m.dump();
  }

  // Both sides are needed: the event says that the client sees the connection, the socket count
  // that the server can push to it. As the events are cumulative, n is 2 for the first
  // reconnection.
  bool wait_connected(std::size_t n = 1) { return events.wait_count<CoreEvent::Connected>(n) && server.wait_for_sockets(me.device_id, 1, 5s); }

  std::unique_ptr<SessionRun> session_;
};

}  // namespace quil::relay::test
