// get_state: the whole state in one answer, each value copied under its own lock.
#include <cstdlib>

#include <unistd.h>

#include "api/api_client.hpp"
#include "commands/bodies.hpp"
#include "host/context.hpp"
#include "records/json.hpp"
#include "state/app_state.hpp"
#include "update/pending_update.hpp"

namespace quil::desktop::commands {

namespace {

// "COMPUTERNAME" when set, else the host name, else "PC"; only valid UTF-8 is taken.
std::string default_device_name() {
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name && json::valid_utf8(name)) return name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] && json::valid_utf8(host)) return host;
  return "PC";
}

}  // namespace

Task get_state(AppHandle app) {
  StateSnapshot snap;
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (client) {
    auto copying = client->api->session_snapshot();
    Session session = co_await std::move(copying);
    snap.logged_in = true;
    snap.server_url = session.server_url;
    snap.device_id = session.device_id;
  }
  snap.settings = app.state->settings_snapshot();
  snap.autostart = app.autostart && app.autostart->is_enabled();
  if (client) snap.devices = device_views(client->device_list());
  snap.history = app.state->history_snapshot();
  snap.pending_send = app.state->pending_send_snapshot();
  if (client)
    for (const auto& e : client->lan_addresses()) snap.lan_addresses.push_back(socket_address_text(e));
  snap.default_device_name = default_device_name();
  snap.version = std::string(kAppVersion);
  snap.update = pending_update_info(app.pending_update.get());
  co_return Reply::written(state_snapshot_json(snap));
}

}  // namespace quil::desktop::commands
