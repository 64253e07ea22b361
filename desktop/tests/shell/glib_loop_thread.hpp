// A GLib main loop on a thread of its own, its context that thread's default: what the test
// services (the fake session services, the slow bus) run their sockets and objects on.
// start(setup, teardown) runs setup on the new thread, then the loop until the object goes,
// then teardown; it returns what setup returned, once it has. Declare it after everything the
// thread touches, so that it stops first.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace quil::desktop::test {

class GlibLoopThread {
 public:
  GlibLoopThread() = default;
  ~GlibLoopThread();
  GlibLoopThread(const GlibLoopThread&) = delete;
  GlibLoopThread& operator=(const GlibLoopThread&) = delete;

  bool start(std::function<bool()> setup, std::function<void()> teardown);
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace quil::desktop::test
