// The user's local choices: the accept policy and the download folder.
#include "commands/bodies.hpp"
#include "commands/callback.hpp"
#include "state/app_state.hpp"

namespace quil::desktop::commands {

Task set_accept_policy(AppHandle app, client::AcceptPolicy policy) {
  Settings s = app.state->settings_snapshot();
  s.accept_policy = policy;
  Status saved = app.state->save_settings(std::move(s));
  if (!saved.ok()) co_return Reply::from(saved.error());
  // The receiver started later reads the policy from the settings.
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (client) client->set_policy(policy);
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

  // The policy may have changed while the chooser was open: take it as it is now.
  Settings s = app.state->settings_snapshot();
  s.download_dir = std::move(**chosen);
  Settings saved_settings = s;
  Status saved = app.state->save_settings(std::move(s));
  if (!saved.ok()) co_return Reply::from(saved.error());

  auto stopping = stop_receiver(app);
  co_await std::move(stopping);
  auto starting = start_receiver(app);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return Reply::from(started.error());
  co_return Reply::written(settings_json(saved_settings));
}

}  // namespace quil::desktop::commands
