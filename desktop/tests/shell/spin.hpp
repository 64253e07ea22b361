// Turning the test thread's default GLib main context (GTK's, in the GTK tests) until what a
// test waits for holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quil::desktop::test {

// Runs the loop until `pred` holds or `limit` has passed: whether it held.
inline bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quil::desktop::test
