// The receiver: the one running transfer client of a stored session, its start and stop, and
// the end of the local session.
//
// Contract
// - The slot holds the running client and its task, the stored session's one API client (the
//   token holder, kept across stops and restarts so that a send that outlives its client and
//   the new receiver renew one refresh token together; only a sign-in, a sign-out or the end
//   of the local session replace or drop it) and the start under way. Its lock is held only to
//   copy or change these: no start, stop or question waits on the network or the disk while
//   holding it. AppState::current_client() gives the client the slot holds (running, or ended
//   after a non-fatal live-session end) or null, at once, even while a start is under way.
// - start_receiver(app): a slot holding a running receiver: true. A start under way (not
//   superseded): waits for it and looks again. Otherwise (an ended receiver is cleared first):
//   the slot's API client, or one made from "session.json" (none: false; Io/Json errors
//   returned), the download directory created (Io), the client started on the tuned options
//   (0.0.0.0:47800 by default; address in use: once more on port 0), the accept policy set
//   from the settings, receiver_task started and (client, task) stored, "Send to" renewed
//   from the device list: true. A stop, restart or session change that came while it ran
//   supersedes it: what it made is closed and it answers false (its error is dropped too).
// - restart_receiver(app): stop and start as one step of the slot (a start is under way from
//   the moment the old receiver is taken out), with the same API client.
// - receiver_task: run_receiver with the app's event sink; when the live session ends with an
//   error that revokes this device it ends the local session and notifies "Quillbarrow" /
//   "Cet appareil a été déconnecté de votre compte." — only while the slot still holds this
//   task's own client (a newer receiver and its "session.json" are never touched).
// - stop_receiver(app): takes the running client out; cancels the task, closes the endpoint
//   (code 0, "shutdown"), stops mDNS. The API client stays the session's.
// - close_receiver(app): the end of the run: stop_receiver, and the session's API client is let
//   go (it lives and dies with the runtime about to stop); nothing is written or removed.
// - end_local_session(app): ends any retry, takes the client and the API client out, closes
//   the client (without cancelling its task), stops the API client writing "session.json" (a
//   send task that outlives it cannot bring a deleted session back), deletes "session.json"
//   (failures ignored), removes the "Send to" shortcuts, emits "session" false and shows the
//   main window. end_session_of(app, api) does so only while api is still the session's.
// - end_session_retries(app): the launch's retries (below) of the session as it was end; the
//   commands that change the session call it before they act. replace_session(app, api):
//   after a sign-in, api (whose session is on disk) becomes the session's API client; the
//   earlier one stops writing the file, any receiver and retry of the earlier session end.
// - start_receiver_in_background(app, session): the start of a launch that failed for a
//   transient reason (server unreachable): retries with the back-off of the tuning (1, 2, 4
//   ... 30 s) while "session.json" exists, no receiver runs and the session is still the one
//   of session_epoch(app) when the launch began; a fatal error ends the local session.
// - client_after_restart(app, stopped): for a task whose client was stopped under it: the
//   running client when it is another one, after waiting for a start under way; else null.
// - Threading: coroutines on the app's executor; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "host/app_handle.hpp"
#include "util/error.hpp"

namespace quil::desktop {

boost::asio::awaitable<Result<bool>> start_receiver(AppHandle app);
boost::asio::awaitable<Result<bool>> restart_receiver(AppHandle app);
boost::asio::awaitable<void> stop_receiver(AppHandle app);
boost::asio::awaitable<void> close_receiver(AppHandle app);
boost::asio::awaitable<void> end_local_session(AppHandle app);
boost::asio::awaitable<void> end_session_of(AppHandle app, std::shared_ptr<api::ApiClient> api);

std::uint64_t session_epoch(const AppHandle& app);
void end_session_retries(const AppHandle& app);
boost::asio::awaitable<void> replace_session(AppHandle app, std::shared_ptr<api::ApiClient> api);

boost::asio::awaitable<std::shared_ptr<client::CoreClient>> client_after_restart(
    AppHandle app, std::shared_ptr<client::CoreClient> stopped);

// Whether a start failure is worth trying again later (the server was not reachable).
bool is_transient_start_failure(const CoreError& e);
// Starts the retry loop above as a detached task; returns at once.
void start_receiver_in_background(const AppHandle& app, std::uint64_t session);

}  // namespace quil::desktop
