/*
 * Stores what the application asks of its platform and plays back the outcomes a test has set up.
 * Changes go through record(), which holds the lock and then wakes the waiters; getters return
 * copies made under the same lock, so a test can read them while other threads go on recording.
 * Wait predicates run with that lock held and look at the fields directly. The lock is not
 * recursive, so callbacks given by the application are called only after record() has returned.
 */
#include "support/fakes.hpp"

namespace quil::desktop::test {

void RecordingEmitter::emit(std::string_view event, std::string payload_json) {
  record([&] { events_.push_back({std::string(event), std::move(payload_json)}); });
}
std::vector<EmittedEvent> RecordingEmitter::events() const {
  std::lock_guard l(mu_);
  return events_;
}
std::vector<std::string> RecordingEmitter::payloads(std::string_view event) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}
std::vector<std::string> RecordingEmitter::names() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.event);
  return out;
}
// Takes no lock itself because payloads() does, and locking mu_ twice on one thread is not
// allowed.
std::size_t RecordingEmitter::count(std::string_view event) const { return payloads(event).size(); }
void RecordingEmitter::clear() {
  record([&] { events_.clear(); });
}
// Counts everything since construction or the last clear(), not since the call: with two such
// events already stored, n = 2 returns at once.
bool RecordingEmitter::wait_for(std::string_view event, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        std::size_t c = 0;
        for (const auto& e : events_) c += e.event == event ? 1 : 0;
        return c >= n;
      },
      timeout);
}
// pred runs under the lock, possibly several times, so it must not call this emitter's own
// methods.
bool RecordingEmitter::wait(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  return wait_until([&] { return pred(events_); }, timeout);
}

void RecordingNotifier::notify(std::string title, std::string body) {
  record([&] { notes_.push_back({std::move(title), std::move(body)}); });
}
std::vector<Notification> RecordingNotifier::notifications() const {
  std::lock_guard l(mu_);
  return notes_;
}
// Satisfied by n or more; a test that wants exactly n compares notifications() afterwards.
bool RecordingNotifier::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return notes_.size() >= n; }, timeout);
}
void RecordingNotifier::clear() {
  record([&] { notes_.clear(); });
}

void FakeClipboard::write_text(std::string text, std::function<void(bool ok)> done) {
  bool ok = false;
  record([&] {
    ok = outcome_;
    // Copied, not moved, because the next line may still move text into text_.
    writes_.push_back(text);
    // A failed write leaves the earlier clipboard text in place.
    if (ok) text_ = std::move(text);
  });
  // Outside the lock, so done may call this fake again.
  if (done) done(ok);
}
void FakeClipboard::set_outcome(bool ok) {
  record([&] { outcome_ = ok; });
}
std::vector<std::string> FakeClipboard::writes() const {
  std::lock_guard l(mu_);
  return writes_;
}
std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard l(mu_);
  return text_;
}

// Counts each request, even when the window is already visible; set_visible() changes the state
// without counting.
void FakeWindow::show() {
  record([&] {
    visible_ = true;
    ++shows_;
  });
}
bool FakeWindow::is_visible() {
  std::lock_guard l(mu_);
  return visible_;
}
void FakeWindow::set_visible(bool v) {
  record([&] { visible_ = v; });
}
int FakeWindow::show_count() const {
  std::lock_guard l(mu_);
  return shows_;
}
bool FakeWindow::wait_for_shows(int n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return shows_ >= n; }, timeout);
}

void RecordingSendTo::refresh(const std::vector<Device>& devices) {
  // Both lists grow under one lock, so a reader never finds the call in calls_ without its devices
  // in refreshes_.
  record([&] {
    refreshes_.push_back(devices);
    calls_.emplace_back("refresh");
  });
}
void RecordingSendTo::remove_all() {
  record([&] {
    ++removes_;
    calls_.emplace_back("remove");
  });
}
std::vector<std::vector<Device>> RecordingSendTo::refreshes() const {
  std::lock_guard l(mu_);
  return refreshes_;
}
int RecordingSendTo::remove_count() const {
  std::lock_guard l(mu_);
  return removes_;
}
std::vector<std::string> RecordingSendTo::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
bool RecordingSendTo::wait_for_refreshes(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return refreshes_.size() >= n; }, timeout);
}

bool FakeAutostart::is_enabled() {
  std::lock_guard l(mu_);
  return enabled_;
}
Status FakeAutostart::set_enabled(bool enabled) {
  std::optional<CoreError> failure;
  record([&] {
    // Recorded before the outcome is decided, so a failing call shows in set_calls() too.
    calls_.push_back(enabled);
    if (fail_) {
      failure = std::move(fail_);
      // Moving from an optional leaves it holding a value; without the reset each later call would
      // fail as well.
      fail_.reset();
    } else {
      enabled_ = enabled;
    }
  });
  if (failure) return std::move(*failure);
  return ok_status();
}
// There is one slot, not a queue: a second error set before the next call replaces the first.
void FakeAutostart::fail_next(CoreError e) {
  record([&] { fail_ = std::move(e); });
}
std::vector<bool> FakeAutostart::set_calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

void FakeDialogs::pick_files(std::function<void(std::vector<std::filesystem::path>)> done) {
  std::vector<std::filesystem::path> answer;
  record([&] {
    ++files_asked_;
    // Leaves only the lambda. done is still called below, with an empty list that stands for a
    // cancelled dialog.
    if (answers_.empty()) return;
    Answer next = std::move(answers_.front());
    // Taken off the queue whatever its kind. With a folder and then files queued, a first
    // pick_files() uses up the folder and answers empty, and the second one gets the files.
    answers_.pop_front();
    if (next.kind == Answer::Kind::files) answer = std::move(next.paths);
  });
  if (done) done(std::move(answer));
}
void FakeDialogs::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  record([&] {
    ++folders_asked_;
    if (answers_.empty()) return;
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    // Checks paths before front(), which is undefined on an empty vector.
    if (next.kind == Answer::Kind::folder && !next.paths.empty()) answer = std::move(next.paths.front());
  });
  if (done) done(std::move(answer));
}
void FakeDialogs::queue_files(std::vector<std::filesystem::path> answer) {
  record([&] { answers_.push_back({Answer::Kind::files, std::move(answer)}); });
}
// nullopt queues a cancel, the same as queue_cancel().
void FakeDialogs::queue_folder(std::optional<std::filesystem::path> answer) {
  record([&] {
    if (answer) answers_.push_back({Answer::Kind::folder, {std::move(*answer)}});
    else answers_.push_back({Answer::Kind::cancel, {}});
  });
}
void FakeDialogs::queue_cancel() {
  record([&] { answers_.push_back({Answer::Kind::cancel, {}}); });
}
int FakeDialogs::files_asked() const {
  std::lock_guard l(mu_);
  return files_asked_;
}
int FakeDialogs::folders_asked() const {
  std::lock_guard l(mu_);
  return folders_asked_;
}

// The pending error is shared with reveal(): after one fail_next(), whichever of the two is called
// first fails and the other then succeeds.
Status RecordingOpener::open_uri(const std::string& uri) {
  std::optional<CoreError> failure;
  record([&] {
    opened_.push_back(uri);
    // With no error pending this moves an empty optional, and the call succeeds.
    failure = std::move(fail_);
    fail_.reset();
  });
  if (failure) return std::move(*failure);
  return ok_status();
}
Status RecordingOpener::reveal(const std::filesystem::path& path) {
  std::optional<CoreError> failure;
  record([&] {
    revealed_.push_back(path);
    failure = std::move(fail_);
    fail_.reset();
  });
  if (failure) return std::move(*failure);
  return ok_status();
}
std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard l(mu_);
  return opened_;
}
std::vector<std::filesystem::path> RecordingOpener::revealed() const {
  std::lock_guard l(mu_);
  return revealed_;
}
void RecordingOpener::fail_next(CoreError e) {
  record([&] { fail_ = std::move(e); });
}

// Only notes the code and returns, so the test process lives on and the caller keeps running after
// its exit request.
void RecordingAppControl::exit(int code) {
  record([&] { codes_.push_back(code); });
}
std::vector<int> RecordingAppControl::exit_codes() const {
  std::lock_guard l(mu_);
  return codes_;
}
// Any recorded code is enough, including one from before the wait began.
bool RecordingAppControl::wait_for_exit(std::chrono::milliseconds timeout) const {
  return wait_until([&] { return !codes_.empty(); }, timeout);
}

}  // namespace quil::desktop::test
