// Sending files and texts, and answering an incoming request.
#include "commands/bodies.hpp"
#include "state/app_state.hpp"

namespace quil::desktop::commands {

Task send_files(AppHandle app, std::string device, std::vector<std::filesystem::path> files) {
  // Every call empties the pending send, also one that is refused.
  auto old = app.state->take_pending_send();
  old.clear();
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (auto& f : files) paths.push_back(f.native());
  auto sending = send_files_to_device(app, std::move(device), std::move(paths));
  auto refused = co_await std::move(sending);
  if (refused) co_return Reply::failure(std::move(*refused));
  co_return Reply::null();
}

Task send_text(AppHandle app, std::string device, std::string text) {
  auto sending = send_text_to_device(app, std::move(device), std::move(text));
  auto refused = co_await std::move(sending);
  if (refused) co_return Reply::failure(std::move(*refused));
  co_return Reply::null();
}

Task respond_transfer(AppHandle app, std::string transfer_id, bool accept) {
  auto asking = app.state->current_client();
  auto client = co_await std::move(asking);
  if (!client) co_return Reply::failure(kNotLoggedIn);
  if (!client->answer_request(transfer_id, accept)) co_return Reply::failure("Cette demande n'est plus en attente");
  co_return Reply::null();
}

}  // namespace quil::desktop::commands
