// A classic system tray on the test's X display (the XEmbed system-tray protocol, as the
// panels without StatusNotifier support have it): it owns the tray selection, announces
// itself, and docks every icon that asks, counting them. Tests run under Xvfb, where no
// panel provides one.
#pragma once

#include <atomic>
#include <thread>

namespace quil::desktop::test {

class ClassicTray {
 public:
  ClassicTray();  // on DISPLAY; ready() tells whether it took the selection
  ~ClassicTray();
  ClassicTray(const ClassicTray&) = delete;
  ClassicTray& operator=(const ClassicTray&) = delete;

  bool ready() const { return ready_; }
  int docked() const { return docked_.load(); }

 private:
  void run();
  bool ready_ = false;
  std::atomic<int> docked_{0};
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::thread thread_;
};

}  // namespace quil::desktop::test
