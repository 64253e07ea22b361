#include "util/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quil {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

struct WorkCount {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t live = 0;
};

WorkCount& work_count() {
  static WorkCount* c = new WorkCount;  // never destroyed: pool threads may outlive statics
  return *c;
}

}  // namespace

BlockingWork::BlockingWork() {
  std::lock_guard l(work_count().mu);
  ++work_count().live;
}

void BlockingWork::done() {
  if (!live_) return;
  live_ = false;
  auto& c = work_count();
  std::lock_guard l(c.mu);
  if (--c.live == 0) c.idle.notify_all();
}

void wait_for_blocking_work() {
  auto& c = work_count();
  std::unique_lock l(c.mu);
  c.idle.wait(l, [&] { return c.live == 0; });
}

namespace {

// The parts of one run_in_parts call. A pool thread that comes late finds no part left and
// touches nothing but this record, which it shares.
struct Parts {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* part = nullptr;  // valid while a part is unfinished
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable all_done;
  std::size_t done = 0;

  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      (*part)(i);
      std::lock_guard l(mu);
      if (++done == n) all_done.notify_all();
    }
  }
};

}  // namespace

void run_in_parts(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& part) {
  if (n == 0) return;
  auto parts = std::make_shared<Parts>();
  parts->n = n;
  parts->part = &part;
  for (std::size_t h = 0; h < std::min(helpers, n - 1); ++h)
    boost::asio::post(blocking_pool(), [parts, token = BlockingWork()]() mutable {
      parts->work();
      token.done();
    });
  parts->work();
  std::unique_lock l(parts->mu);
  parts->all_done.wait(l, [&] { return parts->done == parts->n; });
}

}  // namespace quil
