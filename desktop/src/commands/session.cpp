// Signing in and out, registration and the account: login, register, logout,
// delete_account, get_account, set_display_name.
#include "api/api_client.hpp"
#include "commands/bodies.hpp"
#include "commands/text.hpp"
#include "state/app_state.hpp"

namespace quil::desktop::commands {

namespace {

// The platform name this program signs in under.
constexpr const char* kPlatform = "linux";

api::ApiOptions api_options(const AppHandle& app) {
  return app.state ? app.state->receiver_tuning().api : api::ApiOptions{};
}

}  // namespace

Task login(AppHandle app, std::string server, std::string email, std::string password, std::string device_name) {
  // No retry of the earlier session and no receiver runs from here until the new one has
  // started, whatever happens.
  end_session_retries(app);
  auto stopping = stop_receiver(app);
  co_await std::move(stopping);

  const std::shared_ptr<const crypto::DeviceIdentity> identity = app.state->identity();
  auto signing_in = api::log_in(clean_server_address(server), trim_text(email), std::move(password),
                                trim_text(device_name), kPlatform, *identity, app.state->session_path(),
                                api_options(app));
  auto signed_in = co_await std::move(signing_in);
  if (!signed_in.ok()) co_return Reply::from(signed_in.error());
  // The new session's client is its one token holder from now on; whatever started from the
  // earlier session meanwhile ends.
  auto replacing = replace_session(app, std::move(signed_in).value());
  co_await std::move(replacing);

  auto starting = start_receiver(app);
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return Reply::from(started.error());
  co_return Reply::null();
}

Task register_account(AppHandle app, std::string server, std::string email, std::string password,
                      std::optional<std::string> invite_code, std::optional<std::string> display_name) {
  // Registering happens on the sign-in form: a retry of the earlier session must not start
  // behind it.
  if (app.state) end_session_retries(app);
  auto registering = api::register_account(clean_server_address(server), trim_text(email), std::move(password),
                                           std::move(invite_code), std::move(display_name), api_options(app));
  auto registered = co_await std::move(registering);
  if (!registered.ok()) co_return Reply::from(registered.error());
  co_return Reply::null();
}

Task logout(AppHandle app) {
  end_session_retries(app);
  {
    auto asking = app.state->current_client();
    auto client = co_await std::move(asking);
    if (client) {
      // Whatever the server answers (or not), this device signs out.
      auto telling = client->api->log_out();
      Status told = co_await std::move(telling);
      (void)told;
    }
  }
  auto stopping = stop_receiver(app);
  co_await std::move(stopping);
  auto ending = end_local_session(app);
  co_await std::move(ending);
  co_return Reply::null();
}

Task delete_account(AppHandle app, std::string password) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  end_session_retries(app);
  auto deleting = client->api->close_account(std::move(password));
  Status deleted = co_await std::move(deleting);
  if (!deleted.ok()) co_return Reply::from(deleted.error());
  client.reset();
  auto stopping = stop_receiver(app);
  co_await std::move(stopping);
  auto ending = end_local_session(app);
  co_await std::move(ending);
  co_return Reply::null();
}

Task get_account(AppHandle app) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto fetching = client->api->fetch_account();
  auto account = co_await std::move(fetching);
  if (!account.ok()) co_return Reply::from(account.error());
  co_return Reply::written(account_view_json(account.value()));
}

Task set_display_name(AppHandle app, std::string name) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  auto changing = client->api->change_display_name(trim_text(name));
  auto account = co_await std::move(changing);
  if (!account.ok()) co_return Reply::from(account.error());
  co_return Reply::written(account_view_json(account.value()));
}

}  // namespace quil::desktop::commands
