// The five commands that run in the router: each does one short local thing on the calling
// thread (a list swap, a hand-over to the desktop's opener, the autostart entry, a
// notification).
#include "commands/bodies.hpp"
#include "commands/text.hpp"
#include "host/context.hpp"
#include "state/app_state.hpp"
#include "state/client_events.hpp"
#include "state/launch.hpp"

namespace quil::desktop::commands {

Reply clear_pending_send(AppHandle app) {
  // The old list is dropped after the lock is released.
  auto old = app.state->take_pending_send();
  (void)old;
  return Reply::null();
}

Reply open_link(AppHandle app, std::string url) {
  if (!is_web_link(url)) return Reply::failure("Ce n'est pas un lien web");
  return Reply::from(app.opener->open_uri(trim_text(url)));
}

Reply reveal(AppHandle app, std::filesystem::path path) { return Reply::from(app.opener->reveal(path)); }

Reply set_autostart(AppHandle app, bool enabled) { return Reply::from(app.autostart->set_enabled(enabled)); }

Reply test_notification(AppHandle app) {
  notify(app, std::string(kProductName), std::string(kTestNotificationBody));
  return Reply::null();
}

}  // namespace quil::desktop::commands
