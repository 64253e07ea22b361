// The update check: one check against the endpoint, and the loop that runs it for the life of
// the program.
//
// Contract
// - fetch_update(settings): GET the endpoint with Accept "application/json" and the updater's
//   User-Agent, within the settings' connect and read limits (a stalled server fails the check
//   instead of holding it for the rest of the run), following at most 5 redirects to https
//   addresses (update/fetch.hpp), as a release served from a mirror needs. 204: no update. Another 2xx: the body is
//   read as a release description and the update chosen from it (release.hpp). Any other
//   status: "Could not fetch a valid release JSON from the remote". A request that cannot be
//   carried out: the HTTP error's display text.
// - check_for_update(app): fetch_update with the handle's PendingUpdate settings. On success it
//   replaces the kept update (by the one found, or by nothing), then reads the summary back
//   and, when there is one, emits "update-available" with it; on failure nothing changes.
// - update_check_loop(app, options): checks at once, then again `period` after the end of
//   each pass (21,600 s by default; the wait is injectable and answers false to end the loop).
//   A failed pass logs "update check failed" at info level, target "quillbarrow::update", with
//   `error`. A pass that finds an update whose version differs from the last one notified in
//   this run shows the notification "Mise à jour disponible" / "Quillbarrow {v} est disponible.
//   Ouvrez l'application pour l'installer." and remembers the version.
// - Coroutines on the handle's executor; every argument is taken by value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "update/outcome.hpp"
#include "update/pending_update.hpp"

namespace quil::desktop::update {

inline constexpr std::string_view kLogTarget = "quillbarrow::update";
inline constexpr std::chrono::seconds kCheckPeriod{21600};

boost::asio::awaitable<Outcome<std::optional<Update>>> fetch_update(UpdaterSettings settings);

boost::asio::awaitable<Outcome<std::optional<UpdateInfo>>> check_for_update(AppHandle app);

using Wait = std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)>;

// A steady-timer wait on the executor; false when the wait was cancelled.
boost::asio::awaitable<bool> wait_on_timer(boost::asio::any_io_executor executor,
                                           std::chrono::steady_clock::duration period);

struct LoopOptions {
  std::chrono::steady_clock::duration period = kCheckPeriod;
  Wait wait;  // empty: wait_on_timer on the handle's executor
};

boost::asio::awaitable<void> update_check_loop(AppHandle app, LoopOptions options = {});

}  // namespace quil::desktop::update
