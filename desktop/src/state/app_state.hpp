// AppState: the one desktop state of a run, and the operations on it.
//
// Contract
// - Places: the data directory is $XDG_CONFIG_HOME/Quillbarrow (else ~/.config/Quillbarrow);
//   the default download directory is the XDG download folder (else ~/Downloads) joined with
//   "Quillbarrow". Where neither can be determined, a private per-user folder takes their
//   place: $XDG_RUNTIME_DIR/Quillbarrow, else /tmp/Quillbarrow-<uid>, created 0700 and
//   refused unless it is a real folder owned by this user with no access for others.
// - load_app_state(config): creates the data directory 0700 when it is missing, and at every
//   start narrows an existing one to 0700 (one owned by another user is refused: Io "... belongs
//   to another user"); loads or creates "identity.json" (its error ends the load), reads
//   "settings.json" (any failure: the defaults, nothing written; like the other data files it
//   is read only as a regular file of at most 1 MiB, never through a link or from a pipe), and
//   gives the state with an empty receiver slot, pending send list, history and transfer map.
// - "settings.json": read strictly (json::parse rules: white space around, no BOM, no
//   trailing text); members in any order, unknown keys skipped, a repeated key, a missing
//   "downloadDir" or an "acceptPolicy" outside the three texts make the file unreadable;
//   "acceptPolicy" left out means "always". Written as exactly four lines:
//   {\n  "downloadDir": "...",\n  "acceptPolicy": "..."\n} with no final line feed, through
//   the atomic write, owner-only.
// - update_settings(change): reads the settings, applies change to a copy, writes the file
//   and swaps the held value, all under the save lock, so that concurrent changes are applied
//   one after the other (none lost, the file always equal to the held settings); the
//   settings lock itself is taken only to copy and to swap, never across the file write and
//   its flush. Gives the settings as saved. A path that is not UTF-8: Json error, nothing
//   written; a failed write: Io error, nothing changed. save_settings(s) replaces them whole.
// - The default download directory is never a path that is not UTF-8 (it could never be
//   shown or saved): such a folder from the XDG folders, or given in the places, gives way to
//   ~/Downloads/Quillbarrow, else the private per-user folder.
// - History: newest first, at most 200 entries. push_history replaces an entry with the same
//   id where it stands, else inserts it at the front and drops the oldest beyond 200. The five
//   entry changes change the first entry with the id and do nothing for an unknown id. Each
//   change emits "history" with the entry as it now stands, after releasing the history lock;
//   changes and their events are kept in one order (an ordering lock spans the change and the
//   emit; the emitter never blocks), so the front end sees the last state last.
// - Pending send: snapshot, take (moves the list out, leaves it empty), replace (paths that
//   are not UTF-8 are left out: the page could never be shown them).
// - Locks: settings, pending send, history and transfer map are plain mutexes held only for
//   one copy or change; where the transfer map and the history are held together the map is
//   taken first. The receiver slot's lock is held only to copy or change it (receiver.hpp).
// - Progress of an incoming transfer reaches the history through a throttle of its own, as
//   an outgoing file's does: the engine reports every chunk it stores (thousands a second on
//   the direct path), and each report that passed would be one "history" event for the page.
// - Tuning: the receiver's client options, engine tuning, live-session timings, API options
//   and the start-retry back-off come from the ReceiverTuning given at creation (defaults:
//   the desktop's values); tests bind 127.0.0.1 port 0 and use the fake mDNS through it.
// - Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/api_client.hpp"
#include "client/client.hpp"
#include "crypto/identity.hpp"
#include "host/app_handle.hpp"
#include "relay/live_session.hpp"
#include "relay/send.hpp"
#include "relay/send_loops.hpp"
#include "state/payloads.hpp"
#include "state/records.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace quil::desktop {

inline constexpr std::size_t kHistoryLimit = 200;
inline constexpr std::string_view kAppFolderName = "Quillbarrow";
inline constexpr std::string_view kStateLogTarget = "quillbarrow::state";

struct DataPlaces {
  std::filesystem::path data_dir;
  std::filesystem::path default_download_dir;
};

// The private per-user folder used where a place cannot be determined (made when missing).
Result<std::filesystem::path> private_fallback_dir();
// The download directory when the XDG one cannot be used: ~/Downloads/Quillbarrow when the
// home folder is known and UTF-8, else the private per-user folder.
Result<std::filesystem::path> fallback_download_dir();
// The places of the current user (see the contract).
Result<DataPlaces> user_data_places();

struct ReceiverTuning {
  // Overrides of the desktop's client options (0.0.0.0:47800, LAN limit 2 s, mDNS on).
  std::optional<boost::asio::ip::udp::endpoint> bind_address;
  std::optional<std::chrono::nanoseconds> lan_timeout;
  std::optional<bool> mdns_enabled;
  client::EngineTuning engine;
  relay::LiveSessionOptions live_session;
  // For the API client built from "session.json" and for the commands' own requests.
  api::ApiOptions api;
  // Back-off of the retried start after a transient failure (1, 2, 4 ... 30 s).
  std::chrono::milliseconds start_retry_first{std::chrono::seconds(1)};
  std::chrono::milliseconds start_retry_max{std::chrono::seconds(30)};
  // Called by a receiver's task when its live session has ended, before it acts on the end
  // (tests hold a receiver there to order a race); empty in the program.
  std::function<void()> on_receiver_ended;
  // The clock of the progress throttles, incoming transfers' and outgoing files' alike (tests
  // step it by hand); empty: the monotonic clock.
  relay::ProgressThrottle::Clock progress_clock;
};

struct AppStateConfig {
  DataPlaces places;
  ReceiverTuning tuning;
};

// "settings.json" text and its reader.
Result<std::string> write_settings_file(const Settings& s);
Result<Settings> read_settings_file(std::string_view text);

using ProgressThrottle = relay::ProgressThrottle;

class ReceiverRun;    // state/receiver.cpp
class ReceiverStart;  // state/receiver.cpp

class AppState {
 public:
  AppState(DataPlaces places, std::shared_ptr<const crypto::DeviceIdentity> identity, Settings settings,
           ReceiverTuning tuning);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::filesystem::path& data_dir() const { return places_.data_dir; }
  const std::filesystem::path& default_download_dir() const { return places_.default_download_dir; }
  const std::shared_ptr<const crypto::DeviceIdentity>& identity() const { return identity_; }
  const ReceiverTuning& receiver_tuning() const { return tuning_; }
  // The client options the receiver starts with for these settings (tuning applied).
  client::ClientOptions receiver_options(const Settings& s) const;

  std::filesystem::path session_path() const;
  std::filesystem::path settings_path() const;

  Settings settings_snapshot() const;
  Result<Settings> update_settings(const std::function<void(Settings&)>& change);
  Status save_settings(Settings s);

  std::vector<std::filesystem::path> pending_send_snapshot() const;
  std::vector<std::filesystem::path> take_pending_send();
  // Gives how many paths were left out (not UTF-8).
  std::size_t replace_pending_send(std::vector<std::filesystem::path> paths);

  std::vector<HistoryEntry> history_snapshot() const;

  // The running (or ended, not yet stopped) client, or null; never waits for a start.
  boost::asio::awaitable<std::shared_ptr<client::CoreClient>> current_client();

  // ---- Used by the history operations and the event handler (state module) ----
  // Adds or replaces; gives the entry as stored.
  HistoryEntry store_history(HistoryEntry entry);
  // Changes the first entry with the id; gives its copy, or nothing for an unknown id.
  std::optional<HistoryEntry> change_entry(std::string_view id, const std::function<void(HistoryEntry&)>& change);
  // The ordering lock of history changes and their events.
  std::mutex& history_order_lock() { return order_mu_; }

  // The transfer map (transfer id -> history entry id).
  void map_transfer(const std::string& transfer_id, const std::string& entry_id);
  std::optional<std::string> mapped_entry(const std::string& transfer_id) const;
  std::optional<std::string> unmap_transfer(const std::string& transfer_id);
  // The entry id of a transfer, when that entry is still awaiting or active: the map's, else
  // (both locks held, map first) the id of the unfinished history entry whose transferId
  // equals it. A finished entry is never given: its transfer is over; except a failed one of
  // the same file (`name` as shown, `size`): the sender goes on with the transfer its cut
  // connection broke off, into the same partial file.
  std::optional<std::string> entry_of_started_transfer(const std::string& transfer_id, std::string_view name,
                                                       std::uint64_t size) const;
  // For one progress report of a transfer: the map's entry id when the transfer's throttle
  // lets the report through (every 250 ms, the first and the final one always), else nothing.
  // The throttle is made with the transfer's first report and goes with its mapping.
  std::optional<std::string> entry_for_progress(const std::string& transfer_id, bool final);

 private:
  friend struct ReceiverSlotAccess;

  const DataPlaces places_;
  const std::shared_ptr<const crypto::DeviceIdentity> identity_;
  const ReceiverTuning tuning_;

  std::mutex save_mu_;  // serialises update_settings: read, change, write, swap
  mutable std::mutex settings_mu_;
  Settings settings_;

  mutable std::mutex pending_mu_;
  std::vector<std::filesystem::path> pending_send_;

  std::mutex order_mu_;
  mutable std::mutex history_mu_;
  std::deque<HistoryEntry> history_;

  mutable std::mutex transfers_mu_;
  std::map<std::string, std::string> transfer_entries_;
  std::map<std::string, ProgressThrottle> incoming_throttles_;  // under transfers_mu_

  // The receiver slot (receiver.cpp), all under slot_mu_, which is held only to copy or
  // change these fields (never across a wait of any kind).
  mutable std::mutex slot_mu_;
  std::shared_ptr<client::CoreClient> slot_client_;
  std::shared_ptr<ReceiverRun> slot_task_;
  // The stored session's one API client (token holder), kept across receiver restarts.
  std::shared_ptr<api::ApiClient> slot_api_;
  // The start under way, if any.
  std::shared_ptr<ReceiverStart> slot_start_;
  // Bumped by every stop: a start begun before it is superseded and discards what it made.
  std::uint64_t start_epoch_ = 0;
  // Bumped by every change of the session (sign-in, registration, sign-out, its end): the
  // launch's retries of an earlier one end.
  std::uint64_t session_epoch_ = 0;
};

// The state of the running user: places of user_data_places, default tuning.
Result<std::shared_ptr<AppState>> load_app_state();
Result<std::shared_ptr<AppState>> load_app_state(AppStateConfig config);

// ---- History operations: each changes the state of the handle and emits "history" ----
void push_history(const AppHandle& app, HistoryEntry entry);
// Any change of the entry with that id; the entry as it now stands (nothing for an unknown id).
std::optional<HistoryEntry> change_and_emit(const AppHandle& app, std::string_view id,
                                            const std::function<void(HistoryEntry&)>& change);
void set_entry_bytes(const AppHandle& app, std::string_view id, std::uint64_t bytes);
void mark_entry_active(const AppHandle& app, std::string_view id);
// status done, bytes := size, mode set (an earlier error text stays).
void mark_entry_done(const AppHandle& app, std::string_view id, TransferMode mode);
// status failed, error := the error's display text.
void mark_entry_failed(const AppHandle& app, std::string_view id, const CoreError& error);
// Success: as mark_entry_done with the outcome's mode; an error: as mark_entry_failed.
void finish_entry(const AppHandle& app, std::string_view id, const Result<relay::SendOutcome>& outcome);

// ---- Events to the front end (a payload that cannot be written is not sent) ----
void emit_json(const AppHandle& app, std::string_view event, const Result<std::string>& payload);
void emit_history(const AppHandle& app, const HistoryEntry& entry);
void emit_devices(const AppHandle& app, const std::vector<Device>& devices);
// "session" with the payload false.
void emit_session_ended(const AppHandle& app);
// "pending-send" with the payload null.
void emit_pending_send(const AppHandle& app);

}  // namespace quil::desktop

#include "state/client_events.hpp"
#include "state/launch.hpp"
#include "state/receiver.hpp"
#include "state/send.hpp"
