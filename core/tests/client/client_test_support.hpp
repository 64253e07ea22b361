// Helpers for the transfer client's tests: a running io_context, coroutines run to the end,
// a recording event sink, and bare clients (no endpoint, no server) for the stream tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "client/client.hpp"
#include "records/event.hpp"
#include "util/blocking_pool.hpp"

namespace quil::test {

// An io_context served by a few threads for the life of the object.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Pool work of a stream still being served hands its result to this context: it ends
    // before the context goes.
    wait_for_blocking_work();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine on the context; the future gives its result (any result type).
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, fulfil(promise, std::move(a)), boost::asio::detached);
    return future;
  }
  // Runs the coroutine on the context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return spawn(std::move(a)).get();
  }

 private:
  // A coroutine function rather than a capturing lambda: g++ 12 destroys a closure handed to
  // co_spawn twice.
  template <class T>
  static boost::asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, boost::asio::awaitable<T> a) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(a));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Records every event; tests wait for the ones they expect.
class EventLog {
 public:
  EventSink sink() {
    return [this](CoreEvent e) {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<CoreEvent> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits until an event satisfies pred; false after the timeout.
  bool wait_for(const std::function<bool(const CoreEvent&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  template <class K>
  bool wait_for_kind(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for([](const CoreEvent& e) { return e.is<K>(); }, timeout);
  }
  template <class K>
  std::vector<K> of() const {
    std::vector<K> out;
    for (const auto& e : events())
      if (auto k = e.get<K>()) out.push_back(*k);
    return out;
  }
  // The "type" texts in order, progress events left out.
  std::vector<std::string> types_without_progress() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (!e.is<CoreEvent::IncomingProgress>()) out.emplace_back(e.type());
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CoreEvent> events_;
};

// A client with shared state only: no endpoint, no daemon, no server.
inline std::shared_ptr<client::CoreClient> bare_client(std::filesystem::path download_dir,
                                                       client::EngineTuning tuning = {}) {
  client::ClientOptions options;
  options.download_dir = std::move(download_dir);
  options.mdns_enabled = false;
  return std::make_shared<client::CoreClient>(quic::DeviceEndpoint{}, options, nullptr, nullptr, nullptr, nullptr,
                                              std::move(tuning));
}

}  // namespace quil::test
