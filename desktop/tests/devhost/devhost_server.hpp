// DevHostServer: the development host's loopback HTTP server. The page runs in a browser;
// this serves it the embedded front end and carries its calls and events, through the same
// asset resolver, access table and bridge as the WebKitGTK host.
//
// Contract
// - Binds 127.0.0.1 only (port 0: the system picks). Every request must carry the run's
//   secret: header "X-Quil-Secret", cookie "quil_secret", or query parameter "secret";
//   otherwise 403. GET /__quil/auth?secret=S sets the cookie and redirects to "/".
// - GET /<path>: resolve_asset (the type, the Content-Security-Policy header on HTML, the
//   bytes unchanged); 404 with "asset not found: p" when nothing resolves.
// - GET /__quil/init.js: the injected script (ipc_script_http), to be added by the browser at
//   document start (Playwright: context.addInitScript).
// - POST /__quil/invoke/<percent-encoded name>: one call. Its origin is local only when the
//   request's Origin header is this server's own origin; the body is the JSON arguments, or
//   raw bytes when sent as application/octet-stream; header "X-Quil-Page" names the calling
//   page (a token the script picks). Answer: 200 + JSON value, or 422 + JSON error string.
// - GET /__quil/events?page=<token>: the page's events as a server-sent event stream, one
//   "data:" message per EventHub delivery, in emit order. A page exists from its first call or
//   stream; its listeners go when its stream closes. A page with 200,000 deliveries waiting
//   is cut off (its stream ends), so a page that never reads cannot grow memory.
// - Test controls: whatever the Controls callback answers for /__quil/test/<name>
//   (method, body in; status and JSON body out).
// - Runs on its own io_context threads; stop() closes the listener and every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/assets.hpp"
#include "host/bridge.hpp"

namespace quil::desktop::devhost {

struct ControlAnswer {
  unsigned status = 200;
  std::string json = "null";
};

using Controls = std::function<ControlAnswer(const std::string& name, const std::string& method, const std::string& body)>;

struct DevHostOptions {
  std::uint16_t port = 0;
  std::string secret;
  const AssetStore* assets = nullptr;
  std::shared_ptr<Bridge> bridge;
  Controls controls;
  int threads = 2;
};

class DevHostServer {
 public:
  explicit DevHostServer(DevHostOptions options);  // binds; throws std::system_error when it cannot
  ~DevHostServer();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil::desktop::devhost
