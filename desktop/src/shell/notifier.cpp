/*
 * Shows desktop notifications from one worker thread, so callers of notify only queue a title and
 * body and never wait for the notification service. The mutex guards the queue and the busy and
 * stopping flags, and one condition variable wakes both the worker and those waiting in flush.
 */
#include "shell/notifier.hpp"

#include <libnotify/notify.h>

#include "util/log.hpp"

namespace quil::desktop::shell {

namespace {

constexpr const char* kAppId = "fr.vemo.quillbarrow";

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  // An empty capability list counts as no markup, so the body is then sent as it is.
  for (GList* c = caps; c != nullptr; c = c->next)
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it writes are not escaped again; "a<b" grows from 3
  // to 6 characters.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

LibnotifyNotifier::LibnotifyNotifier() : worker_([this] { run(); }) {}

LibnotifyNotifier::~LibnotifyNotifier() {
  // What is queued gets shown before the worker is told to stop; libnotify is closed only after
  // the join, when no show can be running.
  flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
  if (initialised_) notify_uninit();
}

void LibnotifyNotifier::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(title), std::move(body));
  }
  cv_.notify_all();
}

void LibnotifyNotifier::flush() {
  std::unique_lock lock(mu_);
  // The queue is already empty while its last entry is being shown, hence the busy flag.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void LibnotifyNotifier::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping ends the loop only once the queue is empty.
    if (queue_.empty()) return;
    auto [title, body] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked while showing, so a slow service does not hold up notify.
    lock.unlock();
    show(title, body);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  // Set up on first use by the worker; after a failure this notification is dropped and the next
  // one tries again.
  if (!initialised_) {
    if (!notify_init("Quillbarrow")) {
      log::warn("quillbarrow::state", "notification failed", {{"error", "libnotify could not be initialised"}});
      return;
    }
    initialised_ = true;
  }
  // Only the body is escaped; the title goes out unchanged.
  std::string shown = server_reads_markup() ? escape_markup(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), kAppId);
  notify_notification_set_app_name(n, "Quillbarrow");
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kAppId));
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    log::warn("quillbarrow::state", "notification failed",
              {{"error", error != nullptr ? error->message : "the notification service refused it"}});
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(n);
}

}  // namespace quil::desktop::shell
