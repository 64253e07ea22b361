/*
 * Builds a private GLib context and loop, runs them on one thread, and uses a promise to hold
 * start back until that thread's setup has answered.
 */
#include "glib_loop_thread.hpp"

#include <future>

namespace quil::desktop::test {

bool GlibLoopThread::start(std::function<bool()> setup, std::function<void()> teardown) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> started;
  auto fut = started.get_future();
  thread_ = std::thread([this, &started, setup = std::move(setup), teardown = std::move(teardown)] {
    g_main_context_push_thread_default(context_);
    started.set_value(setup());
    // Entered even when setup returned false, so teardown follows then too.
    g_main_loop_run(loop_);
    teardown();
    g_main_context_pop_thread_default(context_);
  });
  return fut.get();
}

GlibLoopThread::~GlibLoopThread() {
  if (thread_.joinable()) {
    // The quit is queued on the context because a direct call made before g_main_loop_run begins
    // would be lost, and join would then hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

}  // namespace quil::desktop::test
