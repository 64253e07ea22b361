// Desktop notifications through libnotify (the freedesktop notification service).
//
// Contract
// - notify(title, body) returns at once, from any thread: a worker thread of its own makes
//   the blocking D-Bus calls, one notification at a time in the order handed over, so the
//   GTK thread and the runtime never wait on the notification service.
// - Each notification carries the app name "Quillbarrow", the icon and the "desktop-entry"
//   hint "fr.vemo.quillbarrow". The body is escaped for markup (& < > ") when the service
//   says it reads markup ("body-markup"), and passed as typed otherwise; the title is plain
//   text by the protocol and never escaped.
// - A failure (no service, a refused call) is logged as the warning "notification failed"
//   under quillbarrow::state with the error's text in `error`; nobody else hears of it.
// - flush() waits until everything handed over so far was shown or failed; the destructor
//   flushes, then stops the worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/app_handle.hpp"

namespace quil::desktop::shell {

// "&" first, then "<", ">" and the double quote; nothing else changes.
std::string escape_markup(std::string_view text);

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier();
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  void notify(std::string title, std::string body) override;
  void flush();

 private:
  void run();
  void show(const std::string& title, const std::string& body);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool initialised_ = false;
  std::thread worker_;
};

}  // namespace quil::desktop::shell
