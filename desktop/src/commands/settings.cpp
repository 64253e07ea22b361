// The user's local choices: the accept policy and the download folder.
#include "commands/bodies.hpp"
#include "commands/callback.hpp"
#include "state/app_state.hpp"

namespace quil::desktop::commands {

Task set_accept_policy(AppHandle app, client::AcceptPolicy policy) {
  auto saved = app.state->update_settings([policy](Settings& s) { s.accept_policy = policy; });
  if (!saved.ok()) co_return Reply::from(saved.error());
  // The receiver started later reads the policy from the settings. The running one gets the
  // policy as it stands now, so that a later change that overtook this one still wins.
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (client) client->set_policy(app.state->settings_snapshot().accept_policy);
  co_return Reply::null();
}

Task change_download_dir(AppHandle app) {
  const std::filesystem::path start_in = app.state->settings_snapshot().download_dir;
  auto dialogs = app.dialogs;
  auto open = [dialogs, start_in](std::function<void(std::optional<std::filesystem::path>)> done) {
    dialogs->pick_folder_in(start_in, std::move(done));
  };
  auto waiting = await_callback<std::optional<std::filesystem::path>>(std::move(open));
  auto chosen = co_await std::move(waiting);
  if (!chosen) co_return Reply::failure("the chooser ended without an answer");
  if (!*chosen) co_return Reply::null();

  // Only the folder changes: the policy stays as it is at the save (it may have changed while
  // the chooser was open, or change at the same moment).
  const std::filesystem::path dir = std::move(**chosen);
  auto saved = app.state->update_settings([&dir](Settings& s) { s.download_dir = dir; });
  if (!saved.ok()) co_return Reply::from(saved.error());

  auto restarting = restart_receiver(app);
  auto started = co_await std::move(restarting);
  if (!started.ok()) co_return Reply::from(started.error());
  co_return Reply::written(settings_json(saved.value()));
}

}  // namespace quil::desktop::commands
