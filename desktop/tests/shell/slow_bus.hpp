// A session bus that is slow to answer: a socket that passes every connection on to the real
// session bus only after a delay, so a client's connection is ready late, as on a loaded
// machine. Point DBUS_SESSION_BUS_ADDRESS at address() before the process first asks for its
// session connection.
//
// Its own GLib thread; the real bus's address is read when it is made.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "glib_loop_thread.hpp"

namespace quil::desktop::test {

class SlowBus {
 public:
  SlowBus(const std::filesystem::path& socket, std::chrono::milliseconds delay);
  ~SlowBus();
  SlowBus(const SlowBus&) = delete;
  SlowBus& operator=(const SlowBus&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // Connections accepted so far, and those passed on to the real bus.
  int accepted() const { return accepted_; }
  int passed_on() const { return passed_on_; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  std::filesystem::path socket_;
  std::chrono::milliseconds delay_;
  std::string real_address_;
  GSocketService* service_ = nullptr;  // on the loop's thread
  bool ready_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<int> passed_on_{0};
  GlibLoopThread loop_;  // last: stops before the rest goes
};

}  // namespace quil::desktop::test
