// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "discovery/selection.hpp"
#include "discovery/utf8.hpp"
#include "relay/send_loops.hpp"
#include "state/app_state.hpp"
#include "util/blocking_pool.hpp"

namespace quil::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotConnected = "Non connecté";
constexpr std::string_view kNothingToSend = "Aucun fichier à envoyer (dossier vide ?)";
constexpr std::string_view kEmptyText = "Le texte est vide";
constexpr std::string_view kTextTooLong = "Texte trop long : envoyez-le plutôt dans un fichier";

// Pairs a file with the id of the history entry pushed for it, so that the send task can report on
// the right entry.
struct SendItem {
  discovery::FileEntry file;
  std::string entry_id;
};

// For 3 sent and 0 failed the text counts only the sent files, for 0 and 2 it is the failure text
// with 2, and for 3 and 2 it gives both counts.
std::string summary(std::size_t sent, std::size_t failed, const std::string& device) {
  if (failed == 0) return std::to_string(sent) + " fichier(s) envoyé(s) à " + device;
  if (sent == 0) return "Échec de l'envoi de " + std::to_string(failed) + " fichier(s) à " + device;
  return std::to_string(sent) + " envoyé(s), " + std::to_string(failed) + " en échec vers " + device;
}

// A send whose client was stopped by a restart of the receiver goes on with the new one.
relay::ClientRestart restarted_client(const AppHandle& app) {
  // The callback keeps its own copy of the handle, because a send may call it long after the
  // reference given here has gone.
  return [app](std::shared_ptr<client::CoreClient> stopped) { return client_after_restart(app, std::move(stopped)); };
}

// Runs detached, after send_files_to_device has returned, so its parameters are values owned by
// the coroutine frame.
asio::awaitable<void> send_files_task(AppHandle app, std::shared_ptr<client::CoreClient> client, Device device,
                                      std::vector<SendItem> items) {
  // Both vectors keep the order of the items: the hooks get only a file's position i, and ids[i]
  // must be the entry of files[i]. Sorting or filtering one of them alone would update the wrong
  // entries.
  std::vector<discovery::FileEntry> files;
  std::vector<std::string> ids;
  for (auto& item : items) {
    files.push_back(item.file);
    ids.push_back(item.entry_id);
  }
  relay::SendHooks hooks;
  hooks.started = [app, ids](std::size_t i, const discovery::FileEntry&) { mark_entry_active(app, ids[i]); };
  hooks.progress = [app, ids](std::size_t i, const discovery::FileEntry&) { return outgoing_progress(app, ids[i]); };
  hooks.finished = [app, ids](std::size_t i, const discovery::FileEntry&, const Result<relay::SendOutcome>& r) {
    finish_entry(app, ids[i], r);
  };
  hooks.restarted = restarted_client(app);
  // The device is copied here, not moved, because the notification below still reads its name.
  auto sending = relay::send_items(client, device, std::move(files), std::move(hooks));
  auto counts = co_await std::move(sending);
  if (main_window_visible(app)) co_return;
  notify(app, "Quillbarrow", summary(counts.sent, counts.failed, device.name));
}

// Reports only the result: the entry was already pushed as Active, so nothing has to mark the
// start.
asio::awaitable<void> send_text_task(AppHandle app, std::shared_ptr<client::CoreClient> client, Device device,
                                     std::string text, std::string entry_id) {
  auto sending = relay::send_text_work(client, std::move(device), std::move(text), relay::SendRoute::Auto,
                                       restarted_client(app));
  auto outcome = co_await std::move(sending);
  finish_entry(app, entry_id, outcome);
}

// The first line of the text (a carriage return before its line feed dropped), at most 60
// characters.
std::string text_entry_name(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  // The size comparison tells whether a line feed was found. "Bonjour\r\nà tous" gives "Bonjour",
  // while a text without a line feed keeps a final carriage return.
  if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.pop_back();
  return first_code_points(line, 60);
}

}  // namespace

asio::awaitable<std::optional<std::string>> send_files_to_device(AppHandle app, std::string device_ref,
                                                                 std::vector<std::string> paths) {
  auto getting = app.state->current_client();
  auto client = co_await std::move(getting);
  if (!client) co_return std::string(kNotConnected);
  // The device is looked up before the paths are expanded, so an unknown one is refused without
  // reading the disk.
  auto device = client->find_device(device_ref);
  if (!device.ok()) co_return device.error().display();

  // Expanding folders reads the disk, so it goes through run_blocking while this coroutine is
  // suspended, and the lambda holds its own copy of the paths.
  auto collecting = run_blocking([paths]() { return discovery::collect_files(paths); });
  auto files = co_await std::move(collecting);
  if (!files.ok()) co_return files.error().display();
  if (files->empty()) co_return std::string(kNothingToSend);

  const std::string label = device_label(device.value());
  std::vector<SendItem> items;
  for (auto& f : files.value()) {
    HistoryEntry e;
    e.id = relay::new_uuid_v4();
    e.direction = TransferDirection::Out;
    e.name = f.name;
    e.device_name = label;
    e.size = f.size;
    e.status = TransferStatus::Pending;
    // The id must be copied before push_history moves the entry away. The entries are all pushed
    // before the task is spawned, so each hook has an entry to update.
    items.push_back({f, e.id});
    push_history(app, std::move(e));
  }
  auto task = send_files_task(app, client, std::move(device).value(), std::move(items));
  // Each send gets a strand of its own: its steps never run at the same time as one another, even
  // on an executor with several threads, while separate sends can still overlap.
  asio::co_spawn(asio::make_strand(app.executor), std::move(task), asio::detached);
  co_return std::nullopt;
}

relay::ProgressFn outgoing_progress(const AppHandle& app, std::string entry_id) {
  // The throttle is created per call, and the files task calls this once per file, so a file's
  // first report is not held back by the reports of the one before it. The callback shares
  // ownership of it, which keeps the throttle's state alive between reports.
  auto throttle = std::make_shared<relay::ProgressThrottle>(app.state->receiver_tuning().progress_clock);
  return relay::progress_reporter(std::move(throttle),
                                  [app, id = std::move(entry_id)](std::uint64_t bytes) { set_entry_bytes(app, id, bytes); });
}

asio::awaitable<std::optional<std::string>> send_text_to_device(AppHandle app, std::string device_ref,
                                                                std::string text) {
  auto getting = app.state->current_client();
  auto client = co_await std::move(getting);
  if (!client) co_return std::string(kNotConnected);
  auto device = client->find_device(device_ref);
  if (!device.ok()) co_return device.error().display();

  std::string trimmed = discovery::utf8::trim(text);
  if (trimmed.empty()) co_return std::string(kEmptyText);
  // The limit applies to the trimmed text and counts bytes, not characters: "é" in UTF-8 takes
  // two. Surrounding blanks do not count, as they are not sent.
  if (trimmed.size() > relay::kMaxTextBytes) co_return std::string(kTextTooLong);

  HistoryEntry e;
  e.id = relay::new_uuid_v4();
  e.direction = TransferDirection::Out;
  e.name = text_entry_name(trimmed);
  e.device_name = device_label(device.value());
  e.size = trimmed.size();
  e.status = TransferStatus::Active;
  e.text = trimmed;
  // Copied before the entry is moved into the history, because the task needs the id to finish
  // that entry.
  const std::string id = e.id;
  push_history(app, std::move(e));

  // The text can be moved only now, since the entry's name, size and text were all taken from it
  // above.
  auto task = send_text_task(app, client, std::move(device).value(), std::move(trimmed), id);
  asio::co_spawn(asio::make_strand(app.executor), std::move(task), asio::detached);
  co_return std::nullopt;
}

}  // namespace quil::desktop
