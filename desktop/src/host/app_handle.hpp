// The application handle: what every command body and background task of the desktop gets.
//
// Contract
// - AppHandle is a small value (shared references only), copied freely into tasks. It holds
//   the one AppState of the run, the PendingUpdate slot, the executor of the asynchronous
//   runtime, the event emitter and one reference per platform facility. Nothing here is a
//   global: tests build a handle from the recording fakes of desktop/tests/support.
// - EventEmitter::emit(event, payload_json): the payload is already-serialised compact JSON
//   (the payload writers fix the key order). Events reach the whole front end in the order
//   of the emit calls, whatever thread makes them; emit never blocks on the front end and
//   never fails to its caller (an event nobody receives is dropped).
// - Facilities never throw and never block the calling thread on the GTK loop: a facility
//   whose work must run on the GTK thread hands it over and, where an answer is needed,
//   completes a callback (which may run on any thread).
//   - Notifier::notify(title, body): shows one desktop notification; a failure is logged by
//     the implementation as the warning "notification failed" and never reported.
//   - Clipboard::write_text(text, done): done(true) once the text is on the clipboard.
//   - MainWindow::show(): show, restore from minimized, focus; each step's failure ignored.
//     is_visible(): whether the main window is shown now (callable from any thread).
//   - SendToShortcuts::refresh(devices): rewrites the program's "Send to" entries for that
//     list (failures logged, never reported); remove_all(): deletes them, failures ignored.
//   - Autostart: is_enabled() reads the start-with-session entry back; set_enabled(flag)
//     writes or removes it (the error's display text is what the page sees).
//   - Dialogs: pick_files(done) answers the chosen paths, empty when cancelled;
//     pick_folder(done) answers the chosen folder or nothing when cancelled;
//     pick_folder_in(start, done) is pick_folder opened in `start` (the default ignores it).
//   - Opener: open_uri(uri) hands a web link to the desktop's default handler without a
//     shell and without waiting; reveal(path) shows a folder, or shows anything else
//     selected in its folder; never opens or runs the item.
//   - AppControl::exit(code): ends the run loop; the program exits with that code.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "records/api.hpp"
#include "util/error.hpp"

namespace quil::desktop {

class AppState;       // state/app_state.hpp
struct PendingUpdate;  // update/pending_update.hpp

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string title, std::string body) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(std::string text, std::function<void(bool ok)> done) = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual bool is_visible() = 0;
};

class SendToShortcuts {
 public:
  virtual ~SendToShortcuts() = default;
  virtual void refresh(const std::vector<Device>& devices) = 0;
  virtual void remove_all() = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool is_enabled() = 0;
  virtual Status set_enabled(bool enabled) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void pick_folder_in(const std::filesystem::path& start,
                              std::function<void(std::optional<std::filesystem::path>)> done) {
    (void)start;
    pick_folder(std::move(done));
  }
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_uri(const std::string& uri) = 0;
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

class AppControl {
 public:
  virtual ~AppControl() = default;
  virtual void exit(int code) = 0;
};

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<PendingUpdate> pending_update;
  boost::asio::any_io_executor executor;

  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MainWindow> window;
  std::shared_ptr<SendToShortcuts> send_to;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<AppControl> control;
};

}  // namespace quil::desktop
