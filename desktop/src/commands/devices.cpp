// The account's devices, pairing codes and shares. Every change on the server is followed by
// a reload of the device list into the client and a renewal of "Send to" from that list; a
// failed reload is the command's failure (the change stays on the server). Names of other
// accounts' devices and people (redeemed codes, shares) are shown with their bidirectional
// controls replaced by "_".
#include "api/api_client.hpp"
#include "commands/bodies.hpp"
#include "commands/text.hpp"
#include "discovery/naming.hpp"
#include "records/api.hpp"
#include "state/app_state.hpp"
#include "state/client_events.hpp"

namespace quil::desktop::commands {

namespace {

// Reloads the device list and renews "Send to" from it; the reloaded list, or the failure.
boost::asio::awaitable<Result<std::vector<Device>>> reload_and_renew(AppHandle app,
                                                                   std::shared_ptr<client::CoreClient> client) {
  auto reloading = client::refresh_device_list(client);
  auto devices = co_await std::move(reloading);
  if (devices.ok()) refresh_send_to_shortcuts(app, devices.value());
  co_return devices;
}

// One change on the server with the signed-in client (`start` makes its awaitable from the API
// client); once the server accepted it: reload, renew, answer null (or the reload's error).
template <class Start>
Task change_then_reload(AppHandle app, Start start) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto changing = start(*client->api);
  auto changed = co_await std::move(changing);
  if (!changed.ok()) co_return Reply::from(changed.error());
  auto reloading = reload_and_renew(app, std::move(client));
  auto devices = co_await std::move(reloading);
  if (!devices.ok()) co_return Reply::from(devices.error());
  co_return Reply::null();
}

// Names chosen by other accounts are shown without their bidirectional controls, as the
// device list's are (client::refresh_device_list).
std::string shown(std::string_view name) { return discovery::replace_bidi_controls(name); }

}  // namespace

Task refresh_devices(AppHandle app) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto reloading = reload_and_renew(app, client);
  auto devices = co_await std::move(reloading);
  if (!devices.ok()) co_return Reply::from(devices.error());
  co_return Reply::written(device_views_json(device_views(devices.value())));
}

Task rename_device(AppHandle app, std::string device_id, std::string name) {
  auto change = [device_id = std::move(device_id), name = trim_text(name)](api::ApiClient& api) mutable {
    return api.change_device_name(std::move(device_id), std::move(name));
  };
  return change_then_reload(std::move(app), std::move(change));
}

Task revoke_device(AppHandle app, std::string device_id) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto reading = client->api->current_device_id();
  const std::string own_id = co_await std::move(reading);
  if (device_id != own_id) {
    auto change = [device_id = std::move(device_id)](api::ApiClient& api) mutable {
      return api.remove_device(std::move(device_id));
    };
    auto changing = change_then_reload(std::move(app), std::move(change));
    co_return co_await std::move(changing);
  }
  // This very device: once the server has removed it, the session here is over (there is no
  // list left to reload); the sign-in screen follows the "session" event.
  auto removing = client->api->remove_device(device_id);
  Status removed = co_await std::move(removing);
  if (!removed.ok()) co_return Reply::from(removed.error());
  auto ending = end_session_of(app, client->api);
  co_await std::move(ending);
  co_return Reply::null();
}

Task create_pairing_code(AppHandle app, std::vector<std::string> device_ids, std::uint32_t ttl_minutes) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto creating = client->api->issue_pairing_code(std::move(device_ids), ttl_minutes);
  auto code = co_await std::move(creating);
  if (!code.ok()) co_return Reply::from(code.error());
  co_return Reply::written(pairing_code_view_json(code.value()));
}

Task redeem_pairing_code(AppHandle app, std::string code) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto redeeming = client->api->claim_pairing_code(trim_text(code));
  auto redeemed = co_await std::move(redeeming);
  if (!redeemed.ok()) co_return Reply::from(redeemed.error());
  for (auto& d : redeemed.value().devices) d.name = shown(d.name);
  redeemed.value().owner_name = shown(redeemed.value().owner_name);
  auto reloading = reload_and_renew(app, client);
  auto devices = co_await std::move(reloading);
  if (!devices.ok()) co_return Reply::from(devices.error());
  co_return Reply::written(write_redeem_summary(redeem_summary(redeemed.value())));
}

Task list_shares(AppHandle app) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto fetching = client->api->fetch_shares();
  auto shares = co_await std::move(fetching);
  if (!shares.ok()) co_return Reply::from(shares.error());
  for (auto* list : {&shares.value().granted, &shares.value().received}) {
    for (auto& share : *list) {
      share.device_name = shown(share.device_name);
      share.name = shown(share.name);
    }
  }
  co_return Reply::written(shares_view_json(shares.value()));
}

Task remove_share(AppHandle app, std::string share_id) {
  auto change = [share_id = std::move(share_id)](api::ApiClient& api) mutable {
    return api.delete_share(std::move(share_id));
  };
  return change_then_reload(std::move(app), std::move(change));
}

Task remove_account_shares(AppHandle app, std::string user_id) {
  auto change = [user_id = std::move(user_id)](api::ApiClient& api) mutable {
    return api.delete_account_shares(std::move(user_id));
  };
  return change_then_reload(std::move(app), std::move(change));
}

Task set_shared_devices(AppHandle app, std::string user_id, std::vector<std::string> device_ids) {
  auto change = [user_id = std::move(user_id), device_ids = std::move(device_ids)](api::ApiClient& api) mutable {
    return api.replace_shared_devices(std::move(user_id), std::move(device_ids));
  };
  return change_then_reload(std::move(app), std::move(change));
}

}  // namespace quil::desktop::commands
