// The script injected at document start into the page: the page's global interface.
//
// Contract (what the page's scripts see; both hosts inject the same core):
//   window.__QUIL__.core.invoke(cmd, args = {}) -> Promise: resolves with the command's JSON
//     answer, rejects with its error (a string). Exactly once per call. args may also be an
//     ArrayBuffer or typed array: a raw-bytes payload.
//   window.__QUIL__.event.listen(event, handler) -> Promise<unlisten>: subscribes through
//     "plugin:event|listen"; handler({event, id, payload}) in emit order.
//   window.__QUIL__.event.emit(event, payload) -> Promise (plugin:event|emit).
// The native side delivers events by calling window.__QUIL_IPC__.deliver(text) with a JSON
// array of the EventHub's delivery messages, passed as an argument (never pasted into source).
// Both globals are read-only and cannot be replaced by the page. The script captures the
// functions it relies on (JSON, the transport) before the page's own script runs.
#pragma once

#include <string>
#include <string_view>

namespace quil::desktop {

// For WebKitGTK: calls go to window.webkit.messageHandlers[handler_name].postMessage with
// {cmd, args (JSON text)} or {cmd, bytes (base64)}; the reply is a string, "o" + JSON for
// success or "e" + JSON for failure.
std::string ipc_script_webkit(std::string_view handler_name);

// For the development host: calls are POST /__quil/invoke/<encoded cmd> (body JSON, or raw
// bytes as application/octet-stream) answered 200 + JSON or 422 + JSON error; events come on
// the server-sent stream GET /__quil/events?page=<token>. The secret is sent with each.
std::string ipc_script_http(std::string_view secret);

}  // namespace quil::desktop
