// What the WebKit tests and the IPC benchmark share: a small router, a window holding a real
// web view on the fixture page, and a way to run the GTK loop until something holds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webkit/web_view.hpp"

typedef struct _GtkWidget GtkWidget;

namespace quil::desktop::test {

// Answers like the program's router: "echo" gives its arguments back, "null" answers null,
// "fail" fails with "boom", "bytes" answers how many raw bytes it got, anything else is
// "Command {name} not found". Records every name it receives.
class FixtureRouter : public CommandDispatcher {
 public:
  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override;
  std::vector<std::string> names();
  // When each "null" call arrived (for the benchmark).
  std::vector<std::chrono::steady_clock::time_point> null_arrivals();

 private:
  std::vector<std::chrono::steady_clock::time_point> null_arrivals_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Keeps every notification the view shows (any thread).
class NoticeLog : public Notifier {
 public:
  void notify(std::string title, std::string body) override;
  std::vector<std::pair<std::string, std::string>> all();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

// Runs the default main context until pred() holds; false when the time runs out.
bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs the default main context for a while (to give something that must not happen a chance).
void run_for(std::chrono::milliseconds d);

struct ScriptResult {
  bool ok = false;
  std::string text;  // JSON of the value, or the error message
};

class FixtureWindow {
 public:
  explicit FixtureWindow(std::vector<std::string> also_navigable = {},
                         std::function<void(const std::string&)> observe_asset_request = {});
  ~FixtureWindow();
  bool wait_loaded();
  ScriptResult eval(const std::string& body);

  std::shared_ptr<FixtureRouter> router = std::make_shared<FixtureRouter>();
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
  std::shared_ptr<NoticeLog> notices = std::make_shared<NoticeLog>();
  GtkWidget* window = nullptr;
  std::unique_ptr<webkit::WebView> view;
};

// Drags these URIs from a window of their own onto the fixture window with the pointer
// (xdotool), as a file manager would, and drops them; false when xdotool is missing or could
// not be started. The fixture window moves to (300, 0).
bool drag_uris_onto(FixtureWindow& w, const std::vector<std::string>& uris, GtkWidget** source_out);

// gtk_init once per process; false without a display.
bool init_gtk();

}  // namespace quil::desktop::test
