// Recording fakes of every platform facility of the application handle, for desktop tests.
//
// Each fake is thread-safe, records what it was asked in call order, and lets a test wait
// for a condition with a time limit (wait_* give false when the time ran out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"

namespace quil::desktop::test {

using namespace std::chrono_literals;

// A lock, a condition and a wait helper shared by the fakes.
class Recorder {
 protected:
  // Runs f under the lock and wakes the waiters.
  template <class F>
  void record(F&& f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool wait_until(P&& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, pred);
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

struct EmittedEvent {
  std::string event;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const EmittedEvent& e) {
  return os << e.event << " " << e.payload;
}

class RecordingEmitter final : public EventEmitter, public Recorder {
 public:
  void emit(std::string_view event, std::string payload_json) override;

  std::vector<EmittedEvent> events() const;
  // The events with that name, in order.
  std::vector<std::string> payloads(std::string_view event) const;
  std::vector<std::string> names() const;
  std::size_t count(std::string_view event) const;
  void clear();
  // Waits until at least n events with that name were emitted.
  bool wait_for(std::string_view event, std::size_t n = 1, std::chrono::milliseconds timeout = 5s) const;
  // Waits until pred holds for the events so far.
  bool wait(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
            std::chrono::milliseconds timeout = 5s) const;

 private:
  std::vector<EmittedEvent> events_;
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notification& n) {
  return os << "{" << n.title << " | " << n.body << "}";
}

class RecordingNotifier final : public Notifier, public Recorder {
 public:
  void notify(std::string title, std::string body) override;
  std::vector<Notification> notifications() const;
  bool wait_for(std::size_t n = 1, std::chrono::milliseconds timeout = 5s) const;
  void clear();

 private:
  std::vector<Notification> notes_;
};

class FakeClipboard final : public Clipboard, public Recorder {
 public:
  // done(outcome) is called at once, on the caller's thread.
  void write_text(std::string text, std::function<void(bool ok)> done) override;
  void set_outcome(bool ok);
  // Every text asked to be written, whatever the outcome.
  std::vector<std::string> writes() const;
  // The text on the clipboard (the last successful write).
  std::optional<std::string> text() const;

 private:
  bool outcome_ = true;
  std::vector<std::string> writes_;
  std::optional<std::string> text_;
};

class FakeWindow final : public MainWindow, public Recorder {
 public:
  explicit FakeWindow(bool visible = false) : visible_(visible) {}
  void show() override;
  bool is_visible() override;
  void set_visible(bool v);
  int show_count() const;
  bool wait_for_shows(int n = 1, std::chrono::milliseconds timeout = 5s) const;

 private:
  bool visible_;
  int shows_ = 0;
};

class RecordingSendTo final : public SendToShortcuts, public Recorder {
 public:
  void refresh(const std::vector<Device>& devices) override;
  void remove_all() override;
  // The device list of each refresh, in order.
  std::vector<std::vector<Device>> refreshes() const;
  int remove_count() const;
  // "refresh" and "remove" in call order.
  std::vector<std::string> calls() const;
  bool wait_for_refreshes(std::size_t n = 1, std::chrono::milliseconds timeout = 5s) const;

 private:
  std::vector<std::vector<Device>> refreshes_;
  std::vector<std::string> calls_;
  int removes_ = 0;
};

class FakeAutostart final : public Autostart, public Recorder {
 public:
  bool is_enabled() override;
  Status set_enabled(bool enabled) override;
  // The next set_enabled fails with this error (and changes nothing).
  void fail_next(CoreError e);
  std::vector<bool> set_calls() const;

 private:
  bool enabled_ = false;
  std::optional<CoreError> fail_;
  std::vector<bool> calls_;
};

class FakeDialogs final : public Dialogs, public Recorder {
 public:
  // One queue of answers for every dialog, file or folder, taken in order: the next dialog,
  // whatever its kind, takes the first answer. A cancelled answer, an empty queue, or an
  // answer of the other kind (a folder for a file dialog) all answer "cancelled".
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override;
  void queue_files(std::vector<std::filesystem::path> answer);
  void queue_folder(std::optional<std::filesystem::path> answer);
  void queue_cancel();
  int files_asked() const;
  int folders_asked() const;

 private:
  struct Answer {
    enum class Kind { files, folder, cancel } kind;
    std::vector<std::filesystem::path> paths;  // the files, or the one folder
  };
  std::deque<Answer> answers_;
  int files_asked_ = 0;
  int folders_asked_ = 0;
};

class RecordingOpener final : public Opener, public Recorder {
 public:
  Status open_uri(const std::string& uri) override;
  Status reveal(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  // The next call (either kind) fails with this error; it is still recorded.
  void fail_next(CoreError e);

 private:
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::optional<CoreError> fail_;
};

class RecordingAppControl final : public AppControl, public Recorder {
 public:
  void exit(int code) override;
  std::vector<int> exit_codes() const;
  bool wait_for_exit(std::chrono::milliseconds timeout = 5s) const;

 private:
  std::vector<int> codes_;
};

}  // namespace quil::desktop::test
