// pick_files and pick_folder: the system's choosers, answered on the GTK thread; the command
// waits on the runtime without holding anything.
#include "commands/bodies.hpp"
#include "commands/callback.hpp"
#include "commands/text.hpp"

namespace quil::desktop::commands {

namespace {
constexpr const char* kChooserGone = "the chooser ended without an answer";
}

Task pick_files(AppHandle app) {
  auto dialogs = app.dialogs;
  auto start = [dialogs](std::function<void(std::vector<std::filesystem::path>)> done) {
    dialogs->pick_files(std::move(done));
  };
  auto waiting = await_callback<std::vector<std::filesystem::path>>(std::move(start));
  auto chosen = co_await std::move(waiting);
  if (!chosen) co_return Reply::failure(kChooserGone);
  co_return Reply::written(write_paths(*chosen));
}

Task pick_folder(AppHandle app) {
  auto dialogs = app.dialogs;
  auto start = [dialogs](std::function<void(std::optional<std::filesystem::path>)> done) {
    dialogs->pick_folder(std::move(done));
  };
  auto waiting = await_callback<std::optional<std::filesystem::path>>(std::move(start));
  auto chosen = co_await std::move(waiting);
  if (!chosen) co_return Reply::failure(kChooserGone);
  if (!*chosen) co_return Reply::null();
  co_return Reply::written(write_path(**chosen));
}

}  // namespace quil::desktop::commands
