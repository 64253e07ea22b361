// The account's devices, pairing codes and shares. Every change on the server is followed by
// a reload of the device list into the client and a renewal of "Send to" from that list; a
// failed reload is the command's failure (the change stays on the server).
#include "api/api_client.hpp"
#include "commands/bodies.hpp"
#include "commands/text.hpp"
#include "records/api.hpp"
#include "state/app_state.hpp"

namespace quil::desktop::commands {

namespace {

// Reloads the device list and renews "Send to" from it; the reloaded list, or the failure.
boost::asio::awaitable<Result<std::vector<Device>>> reload_and_renew(AppHandle app,
                                                                   std::shared_ptr<client::CoreClient> client) {
  auto reloading = client::refresh_device_list(client);
  auto devices = co_await std::move(reloading);
  if (devices.ok()) app.send_to->refresh(devices.value());
  co_return devices;
}

// After a change the server accepted: reload, renew, answer null (or the reload's error).
Task after_change(AppHandle app, std::shared_ptr<client::CoreClient> client) {
  auto reloading = reload_and_renew(app, std::move(client));
  auto devices = co_await std::move(reloading);
  if (!devices.ok()) co_return Reply::from(devices.error());
  co_return Reply::null();
}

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
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto renaming = client->api->change_device_name(std::move(device_id), trim_text(name));
  auto renamed = co_await std::move(renaming);
  if (!renamed.ok()) co_return Reply::from(renamed.error());
  auto after = after_change(app, client);
  co_return co_await std::move(after);
}

Task revoke_device(AppHandle app, std::string device_id) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto revoking = client->api->remove_device(std::move(device_id));
  Status revoked = co_await std::move(revoking);
  if (!revoked.ok()) co_return Reply::from(revoked.error());
  auto after = after_change(app, client);
  co_return co_await std::move(after);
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
  co_return Reply::written(shares_view_json(shares.value()));
}

Task remove_share(AppHandle app, std::string share_id) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto removing = client->api->delete_share(std::move(share_id));
  Status removed = co_await std::move(removing);
  if (!removed.ok()) co_return Reply::from(removed.error());
  auto after = after_change(app, client);
  co_return co_await std::move(after);
}

Task remove_account_shares(AppHandle app, std::string user_id) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto removing = client->api->delete_account_shares(std::move(user_id));
  Status removed = co_await std::move(removing);
  if (!removed.ok()) co_return Reply::from(removed.error());
  auto after = after_change(app, client);
  co_return co_await std::move(after);
}

Task set_shared_devices(AppHandle app, std::string user_id, std::vector<std::string> device_ids) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto setting = client->api->replace_shared_devices(std::move(user_id), std::move(device_ids));
  Status set = co_await std::move(setting);
  if (!set.ok()) co_return Reply::from(set.error());
  auto after = after_change(app, client);
  co_return co_await std::move(after);
}

}  // namespace quil::desktop::commands
