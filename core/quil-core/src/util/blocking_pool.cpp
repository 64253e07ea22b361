#include "util/blocking_pool.hpp"

#include <algorithm>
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

}  // namespace quil
