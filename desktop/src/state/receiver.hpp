// The receiver: the one running transfer client of a stored session, its start and stop, and
// the end of the local session.
//
// Contract
// - AppState::current_client() gives the client the slot holds (running, or ended after a
//   non-fatal live-session end) or null; it takes the slot lock only to copy the reference.
// - start_receiver(app): under the slot lock for the whole start. A slot holding a running
//   receiver: true. A slot holding an ended one is cleared first and a new receiver started.
//   No "session.json": false. Otherwise: the API client from the file (Io/Json errors
//   returned), the download directory created (Io), the client started on the tuned options
//   (0.0.0.0:47800 by default; address in use: once more on port 0), the accept policy set
//   from the settings, "Send to" renewed from the device list, receiver_task started and
//   (client, task) stored: true.
// - receiver_task: run_receiver with the app's event sink; when the live session ends with an
//   error that revokes this device it ends the local session and notifies "Quillbarrow" /
//   "Cet appareil a été déconnecté de votre compte." — only while the slot still holds this
//   task's own client (a newer receiver and its "session.json" are never touched).
// - stop_receiver(app): takes the slot's content out; cancels the task, closes the endpoint
//   (code 0, "shutdown"), stops mDNS; the stopped client's API client no longer writes
//   "session.json" (a send task that outlives it cannot bring a deleted session back).
// - end_local_session(app): as stop_receiver (without cancelling the task), then deletes
//   "session.json" (failures ignored), removes the "Send to" shortcuts, emits "session"
//   false and shows the main window.
// - start_receiver_in_background(app): the start of a launch that may fail for a transient
//   reason (server unreachable): retries with the back-off of the tuning (1, 2, 4 ... 30 s)
//   while "session.json" exists and no receiver runs; a fatal error ends the local session.
// - Threading: coroutines on the app's executor; any number may run at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "host/app_handle.hpp"
#include "util/error.hpp"

namespace quil::desktop {

boost::asio::awaitable<Result<bool>> start_receiver(AppHandle app);
boost::asio::awaitable<void> stop_receiver(AppHandle app);
boost::asio::awaitable<void> end_local_session(AppHandle app);

// Whether a start failure is worth trying again later (the server was not reachable).
bool is_transient_start_failure(const CoreError& e);
// Starts the retry loop above as a detached task; returns at once.
void start_receiver_in_background(const AppHandle& app);

}  // namespace quil::desktop
