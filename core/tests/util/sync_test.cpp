#include "util/blocking_pool.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace quil {
namespace {

// Runs an io_context on several threads until all work is done.
void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}

TEST(AsyncMutex, OneHolderAtATimeUnderContention) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 20;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            int now = ++holders;
            int prev = max_holders.load();
            while (now > prev && !max_holders.compare_exchange_weak(prev, now)) {
            }
            // Held across a suspension: the point of this mutex.
            timer.expires_after(std::chrono::microseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            --holders;
          }
          ++done;
        },
        asio::detached);
  }
  run_threads(io, 8);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(max_holders.load(), 1);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "lock left held after every guard went";
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex mutex;
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  g.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A waiter that is cancelled leaves the queue at once, while the lock is still held, and the
// lock then goes to the next waiter, never to the cancelled one.
TEST(AsyncMutex, CancelledWaitEndsAtOnceAndIsNeverHandedTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  asio::cancellation_signal cancel;
  std::optional<bool> aborted;  // set when the cancelled wait ended: true when by operation_aborted
  auto cancelled_wait = [&]() -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    (void)g;
  };
  asio::co_spawn(io, cancelled_wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep) {
                   bool by_abort = false;
                   try {
                     if (ep) std::rethrow_exception(ep);
                   } catch (const boost::system::system_error& e) {
                     by_abort = e.code() == asio::error::operation_aborted;
                   }
                   aborted = by_abort;
                 }));
  bool second_got_it = false;
  auto second = [&]() -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    second_got_it = g.owns();
  };
  asio::co_spawn(io, second(), asio::detached);
  io.poll();
  ASSERT_EQ(mutex.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(aborted.has_value()) << "the cancelled wait is still queued behind the holder";
  EXPECT_TRUE(*aborted);
  EXPECT_EQ(mutex.waiting(), 1u);
  EXPECT_FALSE(second_got_it);
  held.reset();
  io.poll();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the lock went to the cancelled waiter";
}

// A loop stopped while pool work is under way: the work still hands its result to the
// context afterwards, so whoever destroys the context waits for it first; the result then
// sits in the stopped context, which destroys it with the waiting coroutine.
TEST(BlockingPool, StoppedLoopWaitsForWorkStillUnderWay) {
  auto io = std::make_unique<asio::io_context>();
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> resumed{false};
  auto slow = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return 7;
    };
    auto running = run_blocking(std::move(work));
    const int got = co_await std::move(running);
    resumed = got == 7;
  };
  asio::co_spawn(*io, slow(), asio::detached);
  std::thread runner([&] { io->run(); });
  while (!started) std::this_thread::sleep_for(1ms);
  io->stop();
  runner.join();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    wait_for_blocking_work();
    waited = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited) << "the wait ended while the work was still under way";
  release = true;
  waiter.join();
  EXPECT_TRUE(waited);
  io.reset();  // safe now: nothing will post to it any more
  EXPECT_FALSE(resumed);
}

enum class Outcome { Value, SenderDropped, ReceiverGone };

TEST(OneShot, ThreeOutcomes) {
  for (Outcome outcome : {Outcome::Value, Outcome::SenderDropped, Outcome::ReceiverGone}) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<bool>();
    std::optional<std::optional<bool>> received;
    bool send_result = true;
    if (outcome == Outcome::ReceiverGone) {
      { auto gone = std::move(rx); }
      send_result = tx.send(true);
      EXPECT_FALSE(send_result);
      continue;
    }
    asio::co_spawn(
        io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> { received = co_await rx.wait(); },
        asio::detached);
    // The sender acts from another thread while the receiver waits.
    std::thread other([&, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      if (outcome == Outcome::Value) send_result = tx.send(true);
      // otherwise tx is dropped unsent at the end of this scope
    });
    io.run();
    other.join();
    ASSERT_TRUE(received.has_value());
    if (outcome == Outcome::Value) {
      EXPECT_TRUE(send_result);
      EXPECT_EQ(*received, std::optional<bool>(true));
    } else {
      EXPECT_EQ(*received, std::nullopt);
    }
  }
}

TEST(OneShot, WaitRacesATimerAndTheLateSendSeesTheReceiverGone) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(7));
}

TEST(NamedLocksDeathTest, BrokenLockStopsTheProcessWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedRwLock<int> devices("devices lock", 0);
        try {
          auto g = devices.write();
          *g = 1;
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        (void)devices.read();
      },
      "devices lock");
  EXPECT_DEATH(
      {
        NamedMutex<int> approvals("approvals lock", 0);
        try {
          auto g = approvals.lock();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        (void)approvals.lock();
      },
      "approvals lock");
}

TEST(NamedLocks, ReadersShareAndAFailedReaderDoesNotBreakTheLock) {
  NamedRwLock<std::vector<int>> dir("directory lock", std::vector<int>{1, 2});
  {
    auto a = dir.read();
    auto b = dir.read();  // two readers at once
    EXPECT_EQ(a->size(), b->size());
  }
  try {
    auto r = dir.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  dir.write()->push_back(3);
  EXPECT_EQ(dir.read()->size(), 3u);
}

TEST(BlockingPool, RunsOffTheCallerThreadAndResumesOnIt) {
  asio::io_context io;
  std::thread::id caller, worker, resumed;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        value = co_await run_blocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

TEST(BlockingPool, CarriesMoveOnlyResultsAndVoidWork) {
  asio::io_context io;
  Result<std::unique_ptr<int>> got = CoreError::protocol("not run");
  bool ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named first: a closure built inside a co_await expression is miscompiled by g++ 12.
        auto make = [] { return Result<std::unique_ptr<int>>(std::make_unique<int>(7)); };
        got = co_await run_blocking(std::move(make));
        auto mark = [&ran] { ran = true; };
        co_await run_blocking(std::move(mark));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, 7);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quil
