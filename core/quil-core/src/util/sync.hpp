// Synchronisation primitives the core needs beside Asio.
//
// Contract
// - AsyncMutex: a mutex for coroutines that may be held across co_await (the API client's
//   session lock). `co_await m.lock()` gives a Guard; waiters are served in arrival order, each
//   resumed on its own executor; the Guard's destruction hands the lock to the next waiter.
//   The wait honours Asio cancellation slots: a cancelled waiter leaves the queue at once
//   (system_error(operation_aborted)) and is never handed the lock.
// - OneShot: a one-value channel. `auto [tx, rx] = make_oneshot<T>();`
//   tx.send(v) gives false when the receiver is already gone (and the value is dropped);
//   dropping tx without sending tells the waiting side "sender dropped";
//   `co_await rx.wait()` gives the value, or nullopt when the sender was dropped. The wait
//   honours Asio cancellation slots (so it can race a timer through awaitable operators);
//   a cancelled wait ends with boost::system::system_error(operation_aborted), as Asio
//   operations do.
// - NamedMutex<T> / NamedRwLock<T>: blocking locks around a value, each with a fixed name.
//   A holder that fails (an exception unwinding through the guard) while holding the lock
//   (for the read/write lock: the write lock) leaves it broken; the next locker stops the
//   process with the lock's name as the message. Hold them briefly: never across a co_await,
//   never two at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quil {

// Stops the process: a lock was left broken by a holder that failed.
[[noreturn]] void stop_on_poisoned_lock(const char* name);

namespace detail {
// A type-erased, move-only completion handler taking an error code.
struct Completer {
  virtual ~Completer() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};
template <typename Handler>
struct HandlerCompleter final : Completer {
  explicit HandlerCompleter(Handler h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
  }
  Handler handler;
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, once every earlier waiter had it. A cancelled wait (Asio cancellation slot)
  // leaves the queue at once and ends with system_error(operation_aborted); the lock is then
  // never handed to it.
  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard l(core_->mu);
      if (!core_->locked) {
        core_->locked = true;
        co_return Guard(this);
      }
    }
    // A named initiation: g++ 12 destroys a capturing lambda that stands as a temporary in a
    // co_await expression twice.
    auto initiation = [core = core_](auto handler) {
      using H = decltype(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      std::unique_lock l(core->mu);
      if (!core->locked) {
        core->locked = true;
        l.unlock();
        detail::HandlerCompleter<H>(std::move(handler)).complete({});
        return;
      }
      const std::uint64_t id = ++core->last_id;
      core->waiters.push_back(Waiter{id, std::make_unique<detail::HandlerCompleter<H>>(std::move(handler))});
      if (slot.is_connected()) {
        // The slot may outlive the mutex and fire after the lock was handed over: it finds
        // nothing then.
        std::weak_ptr<Core> weak = core;
        slot.assign([weak, id](boost::asio::cancellation_type) {
          auto c = weak.lock();
          if (!c) return;
          std::unique_ptr<detail::Completer> cancelled;
          {
            std::lock_guard l2(c->mu);
            for (auto it = c->waiters.begin(); it != c->waiters.end(); ++it) {
              if (it->id == id) {
                cancelled = std::move(it->completer);
                c->waiters.erase(it);
                break;
              }
            }
          }
          if (cancelled) cancelled->complete(boost::asio::error::operation_aborted);
        });
      }
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return Guard(this);  // the lock was handed over to us
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(core_->mu);
    if (core_->locked) return std::nullopt;
    core_->locked = true;
    return Guard(this);
  }

  // Coroutines waiting for the lock (tests).
  std::size_t waiting() const {
    std::lock_guard l(core_->mu);
    return core_->waiters.size();
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<detail::Completer> completer;
  };
  struct Core {
    std::mutex mu;
    bool locked = false;
    std::uint64_t last_id = 0;
    std::deque<Waiter> waiters;
  };

  void unlock() {
    std::unique_ptr<detail::Completer> next;
    {
      std::lock_guard l(core_->mu);
      if (core_->waiters.empty()) {
        core_->locked = false;
        return;
      }
      next = std::move(core_->waiters.front().completer);
      core_->waiters.pop_front();
    }
    next->complete({});
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

namespace detail {
template <typename T>
struct OneShotState {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    Handler handler;
  };

  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::unique_ptr<Waiter> waiter;

  // Completes the pending wait, if any; called with mu held, completes after release.
  std::unique_ptr<Waiter> take_waiter() { return std::move(waiter); }
};
}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Gives false when the receiving side has already ended.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::unique_ptr<typename detail::OneShotState<T>::Waiter> w;
    {
      std::lock_guard l(s->mu);
      s->sender_alive = false;
      if (!s->receiver_alive) return false;
      s->value = std::move(value);
      w = s->take_waiter();
    }
    if (w) w->complete({});
    return true;
  }

  // Whether the receiving side has ended.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_ptr<typename detail::OneShotState<T>::Waiter> w;
    {
      std::lock_guard l(s->mu);
      s->sender_alive = false;
      w = s->take_waiter();
    }
    if (w) w->complete({});
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, or nullopt when the sender went without sending. Only one wait at a time.
  boost::asio::awaitable<std::optional<T>> wait() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    // A cancelled wait completes with operation_aborted, which use_awaitable throws.
    // A named initiation: g++ 12 destroys a capturing lambda passed as a temporary in this
    // co_await twice, which would drop a reference to the state too many.
    auto initiation = [s](auto handler) {
          using H = decltype(handler);
          using Waiter = typename detail::OneShotState<T>::template HandlerWaiter<H>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock l(s->mu);
          if (s->value || !s->sender_alive) {
            l.unlock();
            Waiter(std::move(handler)).complete({});
            return;
          }
          if (slot.is_connected()) {
            std::weak_ptr<detail::OneShotState<T>> weak = s;
            slot.assign([weak](boost::asio::cancellation_type) {
              if (auto st = weak.lock()) {
                std::unique_ptr<typename detail::OneShotState<T>::Waiter> w;
                {
                  std::lock_guard l2(st->mu);
                  w = st->take_waiter();
                }
                if (w) w->complete(boost::asio::error::operation_aborted);
              }
            });
          }
          s->waiter = std::make_unique<Waiter>(std::move(handler));
        };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), boost::asio::use_awaitable);
    std::lock_guard l(s->mu);
    if (s->value) {
      std::optional<T> out = std::move(s->value);
      s->value.reset();
      co_return out;
    }
    co_return std::nullopt;
  }

 private:
  void drop() {
    if (!s_) return;
    // Released after the guard: this may be the last reference to the state and its mutex.
    auto s = std::move(s_);
    std::lock_guard l(s->mu);
    s->receiver_alive = false;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

template <typename T>
class NamedMutex {
 public:
  class Guard {
   public:
    Guard(NamedMutex& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    T* operator->() { return &m_->value_; }
    T& operator*() { return m_->value_; }

   private:
    NamedMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... A>
  explicit NamedMutex(const char* name, A&&... init) : name_(name), value_(std::forward<A>(init)...) {}

  Guard lock() {
    Guard g(*this);
    if (poisoned_) stop_on_poisoned_lock(name_);
    return g;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

template <typename T>
class NamedRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(NamedRwLock& m) : m_(&m), lock_(m.mu_) {}
    const T* operator->() const { return &m_->value_; }
    const T& operator*() const { return m_->value_; }

   private:
    NamedRwLock* m_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(NamedRwLock& m) : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&&) = default;
    ~WriteGuard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    T* operator->() { return &m_->value_; }
    T& operator*() { return m_->value_; }

   private:
    NamedRwLock* m_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  template <typename... A>
  explicit NamedRwLock(const char* name, A&&... init) : name_(name), value_(std::forward<A>(init)...) {}

  ReadGuard read() {
    ReadGuard g(*this);
    if (poisoned_) stop_on_poisoned_lock(name_);
    return g;
  }
  WriteGuard write() {
    WriteGuard g(*this);
    if (poisoned_) stop_on_poisoned_lock(name_);
    return g;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::shared_mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace quil
