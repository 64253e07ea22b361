/*
 * Keeps the program's shared state (settings, paths waiting to be sent, transfer history and the
 * mapping from transfers to entries) and works out where its files live. load_app_state picks the
 * folders, claims the data folder, loads the identity and reads the settings before it builds
 * AppState. Separate locks guard the separate parts, and the snapshot methods return copies, so
 * callers hold no lock while they use the data. The free functions at the end change a history
 * entry and emit it as JSON under one ordering lock; code that wants listeners told must go
 * through them.
 */
#include "state/app_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "relay/receiver.hpp"
#include "util/fs.hpp"

namespace quil::desktop {

namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset, so callers move on to their next choice.
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // Relative values are invalid by the XDG rules.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Makes the folder 0700 when missing; refuses one that is not a real folder of this user
// closed to others.
Status private_folder(const std::filesystem::path& dir) {
  // Creating first and checking afterwards leaves no gap between a test and the creation; a folder
  // that already exists goes through the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return CoreError::io_from_errno(errno);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused even when it points to a good
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return CoreError::io_from_errno(errno);
  // 0077 covers every group and other bit: 0700 & 0077 is 0 and passes, 0750 & 0077 is 0050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return CoreError::io(std::make_error_code(std::errc::permission_denied),
                         "private folder " + dir.string() + " is not owned by this user or is open to others");
  return ok_status();
}

}  // namespace

// The last resort when HOME gives no usable place. With XDG_RUNTIME_DIR set, /tmp is not tried,
// even if the folder there is refused.
Result<std::filesystem::path> private_fallback_dir() {
  if (auto runtime = env_dir("XDG_RUNTIME_DIR")) {
    auto dir = *runtime / kAppFolderName;
    QUIL_CHECK(private_folder(dir));
    return dir;
  }
  // /tmp is shared, so the user id keeps the folders of different users apart: user 1000 gets a
  // name ending in "-1000".
  std::filesystem::path dir = "/tmp/" + std::string(kAppFolderName) + "-" + std::to_string(::getuid());
  QUIL_CHECK(private_folder(dir));
  return dir;
}

Result<std::filesystem::path> fallback_download_dir() {
  const auto home = env_dir("HOME");
  // The download folder is stored as a JSON string, which cannot hold a path that is not valid
  // UTF-8, so such a HOME is passed over.
  if (home && json::valid_utf8(home->native())) return *home / "Downloads" / kAppFolderName;
  return private_fallback_dir();
}

// Chooses the two folders independently: the data folder from XDG_CONFIG_HOME, then HOME, then the
// private fallback; the downloads from the user's configured folder, then fallback_download_dir.
// Only the download path must be UTF-8, as write_settings_file stores that one.
Result<DataPlaces> user_data_places() {
  DataPlaces places;
  const auto home = env_dir("HOME");
  if (auto config = env_dir("XDG_CONFIG_HOME")) {
    places.data_dir = *config / kAppFolderName;
  } else if (home) {
    places.data_dir = *home / ".config" / kAppFolderName;
  } else {
    places.data_dir = QUIL_TRY(private_fallback_dir());
  }
  // GLib owns this string, so it is not freed; it is nullptr when no download folder is
  // configured.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && *downloads != '\0' && json::valid_utf8(downloads)) {
    places.default_download_dir = std::filesystem::path(downloads) / kAppFolderName;
  } else {
    places.default_download_dir = QUIL_TRY(fallback_download_dir());
  }
  return places;
}

Result<std::string> write_settings_file(const Settings& s) {
  // Exactly four lines, keys in this order, no final line feed.
  if (!json::valid_utf8(s.download_dir.native())) return CoreError::json(std::string(kInvalidPathText));
  std::string out = "{\n  \"downloadDir\": ";
  json::append_string(out, s.download_dir.native());
  out += ",\n  \"acceptPolicy\": ";
  json::append_string(out, accept_policy_text(s.accept_policy));
  out += "\n}";
  return out;
}

// Strict about the two known keys: a repeated key, a wrong type or a missing downloadDir is an
// error. A missing acceptPolicy reads as Always.
Result<Settings> read_settings_file(std::string_view text) {
  auto value = QUIL_TRY(json::parse(text));
  if (!value.is_object()) return json::invalid_type(value, "struct Settings");
  std::optional<std::string> dir;
  std::optional<AcceptPolicy> policy;
  // Other keys are passed over, so a file with extra ones still loads.
  for (const auto& [key, v] : value.members()) {
    if (key == "downloadDir") {
      if (dir) return json::duplicate_field("downloadDir");
      if (!v.is_string()) return json::invalid_type(v, "path string");
      dir = v.text();
    } else if (key == "acceptPolicy") {
      if (policy) return json::duplicate_field("acceptPolicy");
      policy = QUIL_TRY(read_accept_policy(v));
    }
  }
  if (!dir) return json::missing_field("downloadDir");
  return Settings{std::filesystem::path(*dir), policy.value_or(AcceptPolicy::Always)};
}

AppState::AppState(DataPlaces places, std::shared_ptr<const crypto::DeviceIdentity> identity, Settings settings,
                   ReceiverTuning tuning)
    : places_(std::move(places)),
      identity_(std::move(identity)),
      tuning_(std::move(tuning)),
      settings_(std::move(settings)) {}

AppState::~AppState() = default;

// Works from the settings passed in and not from those held, so it needs no lock. Only tuning
// values that are set replace the defaults.
client::ClientOptions AppState::receiver_options(const Settings& s) const {
  auto o = relay::desktop_client_options(s.download_dir);
  if (tuning_.bind_address) o.bind_address = *tuning_.bind_address;
  if (tuning_.lan_timeout) o.lan_timeout = *tuning_.lan_timeout;
  if (tuning_.mdns_enabled) o.mdns_enabled = *tuning_.mdns_enabled;
  return o;
}

std::filesystem::path AppState::session_path() const { return places_.data_dir / "session.json"; }
std::filesystem::path AppState::settings_path() const { return places_.data_dir / "settings.json"; }

Settings AppState::settings_snapshot() const {
  std::lock_guard l(settings_mu_);
  return settings_;
}

Result<Settings> AppState::update_settings(const std::function<void(Settings&)>& change) {
  // The save lock spans the read, the write and the swap: two changes at once are applied one
  // after the other, and the file never holds one while memory holds the other. Readers of
  // the settings never wait for the disk.
  std::lock_guard save(save_mu_);
  Settings s = settings_snapshot();
  // Runs on a copy with save_mu_ held but settings_mu_ free: change may take a snapshot, but must
  // not call update_settings or save_settings, which would take save_mu_ again.
  change(s);
  auto text = QUIL_TRY(write_settings_file(s));
  // The file comes before memory: if the write fails, settings_ keeps its old value and the caller
  // gets the error.
  QUIL_CHECK(write_atomically(settings_path(), text, FileAccess::OwnerOnly));
  std::lock_guard l(settings_mu_);
  settings_ = s;
  return s;
}

// Replaces the settings as a whole, so a change saved since the caller took its copy is
// overwritten. To change one field, update_settings is the better way.
Status AppState::save_settings(Settings s) {
  auto saved = update_settings([&s](Settings& held) { held = s; });
  if (!saved.ok()) return std::move(saved).error();
  return ok_status();
}

std::vector<std::filesystem::path> AppState::pending_send_snapshot() const {
  std::lock_guard l(pending_mu_);
  return pending_send_;
}

// Reads and empties the list under one lock, so two callers cannot both get the same paths.
std::vector<std::filesystem::path> AppState::take_pending_send() {
  std::lock_guard l(pending_mu_);
  return std::exchange(pending_send_, {});
}

// Replaces the list and does not add to it. Returns how many paths were dropped for not being
// UTF-8: of three paths with one such, two are stored and 1 is returned.
std::size_t AppState::replace_pending_send(std::vector<std::filesystem::path> paths) {
  const auto before = paths.size();
  std::erase_if(paths, [](const std::filesystem::path& p) { return !json::valid_utf8(p.native()); });
  const std::size_t left_out = before - paths.size();
  std::lock_guard l(pending_mu_);
  pending_send_ = std::move(paths);
  return left_out;
}

std::vector<HistoryEntry> AppState::history_snapshot() const {
  std::lock_guard l(history_mu_);
  return {history_.begin(), history_.end()};
}

// An entry with a known id is replaced where it stands and keeps its place; a new one goes to the
// front, and the oldest fall off the back beyond kHistoryLimit.
HistoryEntry AppState::store_history(HistoryEntry entry) {
  std::lock_guard l(history_mu_);
  for (auto& e : history_) {
    if (e.id == entry.id) {
      e = entry;
      return entry;
    }
  }
  history_.push_front(entry);
  while (history_.size() > kHistoryLimit) history_.pop_back();
  return entry;
}

std::optional<HistoryEntry> AppState::change_entry(std::string_view id,
                                                   const std::function<void(HistoryEntry&)>& change) {
  std::lock_guard l(history_mu_);
  for (auto& e : history_) {
    if (e.id == id) {
      // Runs with history_mu_ held, so change must not call back into the history methods. The
      // caller gets a copy made after the change.
      change(e);
      return e;
    }
  }
  return std::nullopt;
}

void AppState::map_transfer(const std::string& transfer_id, const std::string& entry_id) {
  std::lock_guard l(transfers_mu_);
  transfer_entries_[transfer_id] = entry_id;
  // A transfer mapped again starts with a fresh throttle and not with the timing of its earlier
  // run.
  incoming_throttles_.erase(transfer_id);
}

std::optional<std::string> AppState::mapped_entry(const std::string& transfer_id) const {
  std::lock_guard l(transfers_mu_);
  auto it = transfer_entries_.find(transfer_id);
  if (it == transfer_entries_.end()) return std::nullopt;
  return it->second;
}

// Hands the entry id out once: a second call for the same transfer gets nothing, so two callers
// cannot both finish it.
std::optional<std::string> AppState::unmap_transfer(const std::string& transfer_id) {
  std::lock_guard l(transfers_mu_);
  auto it = transfer_entries_.find(transfer_id);
  if (it == transfer_entries_.end()) return std::nullopt;
  std::string id = std::move(it->second);
  transfer_entries_.erase(it);
  incoming_throttles_.erase(transfer_id);
  return id;
}

std::optional<std::string> AppState::entry_for_progress(const std::string& transfer_id, bool final) {
  std::lock_guard l(transfers_mu_);
  auto it = transfer_entries_.find(transfer_id);
  if (it == transfer_entries_.end()) return std::nullopt;
  // The first report of a transfer creates its throttle; later ones find the same one, so the
  // timing carries over. An empty result means either an unknown transfer or a report held back.
  auto& throttle = incoming_throttles_.try_emplace(transfer_id, tuning_.progress_clock).first->second;
  if (!throttle.allow(final)) return std::nullopt;
  return it->second;
}

std::optional<std::string> AppState::entry_of_started_transfer(const std::string& transfer_id, std::string_view name,
                                                               std::uint64_t size) const {
  // Only an entry still under way is taken over: a sender may use an id again (or be hostile),
  // and a finished entry must keep showing the file it received. A failed one shows no file:
  // the same file under its id again is that transfer resumed.
  auto unfinished = [name, size](const HistoryEntry& e) {
    // With a failed entry "a.txt" of 10 bytes, the same id, name and size continue it, while a
    // size of 12 does not match.
    if (e.status == TransferStatus::Failed) return e.name == name && e.size == size;
    return e.status == TransferStatus::Awaiting || e.status == TransferStatus::Active;
  };
  // transfers_mu_ is taken before history_mu_; code that needs both must keep this order or risk a
  // deadlock.
  std::lock_guard map_lock(transfers_mu_);
  auto it = transfer_entries_.find(transfer_id);
  std::lock_guard history_lock(history_mu_);
  if (it != transfer_entries_.end()) {
    // An existing mapping settles the matter: if its entry is finished or has dropped out of the
    // history, the search by transfer id below is not tried.
    for (const auto& e : history_)
      if (e.id == it->second) return unfinished(e) ? std::optional<std::string>(e.id) : std::nullopt;
    return std::nullopt;
  }
  // New entries go to the front, so the newest unfinished one with this id is found first.
  for (const auto& e : history_)
    if (e.transfer_id && *e.transfer_id == transfer_id && unfinished(e)) return e.id;
  return std::nullopt;
}

Result<std::shared_ptr<AppState>> load_app_state() {
  AppStateConfig config;
  config.places = QUIL_TRY(user_data_places());
  return load_app_state(std::move(config));
}

Result<std::shared_ptr<AppState>> load_app_state(AppStateConfig config) {
  // Refers into config, whose places are moved away in the last statement, so it must not be used
  // after that.
  const auto& dir = config.places.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  // At every start, not only when it is made: a folder left open would let another local
  // user replace "settings.json" and redirect the downloads.
  QUIL_CHECK(claim_private_folder(dir));
  if (!json::valid_utf8(config.places.default_download_dir.native()))
    config.places.default_download_dir = QUIL_TRY(fallback_download_dir());
  // Loading the identity has to succeed for the start to go on, unlike the settings below.
  auto identity = QUIL_TRY(crypto::load_or_create_identity(dir / "identity.json"));
  auto shared_identity = std::make_shared<const crypto::DeviceIdentity>(std::move(identity));

  Settings settings{config.places.default_download_dir, AcceptPolicy::Always};
  auto text = read_data_file(dir / "settings.json");
  // A settings file that is missing, unreadable or malformed leaves the defaults above in force;
  // it does not stop the start.
  if (text.ok() && text->has_value()) {
    auto read = read_settings_file(**text);
    if (read.ok()) settings = std::move(read).value();
  }
  return std::make_shared<AppState>(std::move(config.places), std::move(shared_identity), std::move(settings),
                                    std::move(config.tuning));
}

// ---- History operations ----

std::optional<HistoryEntry> change_and_emit(const AppHandle& app, std::string_view id,
                                            const std::function<void(HistoryEntry&)>& change) {
  // Held over both the change and the event, so events go out in the order of the changes. Without
  // it one thread could store 10 bytes, another store and emit 20, and the first then emit 10
  // last. history_mu_ is already free during the emit.
  std::lock_guard order(app.state->history_order_lock());
  auto changed = app.state->change_entry(id, change);
  if (changed) emit_history(app, *changed);
  return changed;
}

void push_history(const AppHandle& app, HistoryEntry entry) {
  std::lock_guard order(app.state->history_order_lock());
  auto stored = app.state->store_history(std::move(entry));
  emit_history(app, stored);
}

void set_entry_bytes(const AppHandle& app, std::string_view id, std::uint64_t bytes) {
  change_and_emit(app, id, [bytes](HistoryEntry& e) { e.bytes = bytes; });
}

void mark_entry_active(const AppHandle& app, std::string_view id) {
  change_and_emit(app, id, [](HistoryEntry& e) { e.status = TransferStatus::Active; });
}

void mark_entry_done(const AppHandle& app, std::string_view id, TransferMode mode) {
  change_and_emit(app, id, [mode](HistoryEntry& e) {
    e.status = TransferStatus::Done;
    // Progress reports are throttled, so the last count may lag: an entry of 1000 bytes last shown
    // at 940 ends at 1000.
    e.bytes = e.size;
    e.mode = mode;
  });
}

// Leaves bytes as they were, so the entry still shows how far the transfer got.
void mark_entry_failed(const AppHandle& app, std::string_view id, const CoreError& error) {
  std::string text = error.display();
  change_and_emit(app, id, [&text](HistoryEntry& e) {
    e.status = TransferStatus::Failed;
    e.error = text;
  });
}

void finish_entry(const AppHandle& app, std::string_view id, const Result<relay::SendOutcome>& outcome) {
  if (outcome.ok())
    mark_entry_done(app, id, outcome->mode);
  else
    mark_entry_failed(app, id, outcome.error());
}

// ---- Events ----

void emit_json(const AppHandle& app, std::string_view event, const Result<std::string>& payload) {
  // Without a sink or a payload the event is dropped quietly; the state behind it has already been
  // changed.
  if (!payload.ok() || !app.events) return;
  app.events->emit(event, payload.value());
}

void emit_history(const AppHandle& app, const HistoryEntry& entry) {
  emit_json(app, kHistoryEvent, history_entry_json(entry));
}

void emit_devices(const AppHandle& app, const std::vector<Device>& devices) {
  emit_json(app, kDevicesEvent, device_views_json(device_views(devices)));
}

void emit_session_ended(const AppHandle& app) { emit_json(app, kSessionEvent, std::string("false")); }

// The payload is ready JSON text and carries no paths.
void emit_pending_send(const AppHandle& app) { emit_json(app, kPendingSendEvent, std::string("null")); }

}  // namespace quil::desktop
