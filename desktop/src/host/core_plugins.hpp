// The framework core's own commands (other than the event plug-in's, which the bridge runs
// with the event hub): what the page's granted calls of app, path, image, resources, window
// and webview do.
//
// Contract
// - run(caller, name, plugin, command, payload, respond): runs a command that passed the
//   access table and answers exactly once; false (nothing answered) when the plug-in has no
//   such command, which the bridge then answers "Command {name} not found". Arguments are a
//   JSON object; a missing or mistyped key fails with the router's wording.
// - app: name, version, identifier (AppInfo); framework_version (the web-view layer is built
//   with the program and carries its version); bundle_type null (the program is not one of
//   the framework's bundles); supports_multiple_windows true. register_listener and
//   remove_listener serve a phone's system events and do not exist here.
// - path {path} or {paths}: basename (optional ext removed from the end), dirname, extname
//   (without the dot), is_absolute, join, normalize (lexical), resolve (joined, made absolute
//   against the working directory, normalized); resolve_directory {directory, path?}: the
//   named base folder ("home", "config", "data", "cache", "runtime", "temp", "desktop",
//   "document", "download", "picture", "video", "audio", "public", "template", "appConfig",
//   "appData", "appLocalData", "appCache", "appLog"; the app ones are the base folder with
//   the identifier), joined with path. A path that has no such part, or is not UTF-8, fails.
// - image: new {rgba: array of bytes, width, height} makes an image resource of the calling
//   page and answers its id; rgba {rid} answers its bytes; size {rid} answers {width,height}.
//   from_bytes and from_path (decoding files into the page) do not exist here.
// - resources: close {rid} drops a resource of the calling page; an unknown id fails with
//   "resource id {rid} is invalid". Resources of a page that has gone are dropped.
// - window (optional {label}: only the caller's own window exists, another label fails with
//   "window not found"): the 26 queries of the table answer from HostWindow::facts() (sizes
//   {width,height}, positions {x,y}, monitors {name,size,position,workArea:{position,size},
//   scaleFactor}, theme "light" or "dark"); internal_toggle_maximize toggles it.
//   activity_name and scene_identifier belong to phones and do not exist here.
// - webview: get_all_webviews [{"windowLabel":"main","label":"main"}], webview_position,
//   webview_size; internal_toggle_devtools answers null and changes nothing (the program's
//   view has its developer tools switched off).
// - Without a HostWindow every window and webview command fails with "window not found".
// - menu and tray: no command of theirs exists here (see the bridge).
// - Thread: run is called on the host's calling thread; the resource table has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/caller.hpp"
#include "host/dispatch.hpp"
#include "host/events.hpp"
#include "host/host_window.hpp"

namespace quil::desktop {

class CorePlugins {
 public:
  CorePlugins(AppInfo info, std::shared_ptr<HostWindow> window, std::shared_ptr<EventHub> events);

  bool run(const Caller& caller, const std::string& name, const std::string& plugin, const std::string& command,
           const InvokePayload& payload, const InvokeResponder& respond);

 private:
  struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
  };
  bool run_app(const std::string& command, const InvokeResponder& respond);
  bool run_path(const std::string& name, const std::string& command, const InvokePayload& payload,
                const InvokeResponder& respond);
  bool run_image(const Caller& caller, const std::string& name, const std::string& command,
                 const InvokePayload& payload, const InvokeResponder& respond);
  bool run_resources(const Caller& caller, const std::string& name, const std::string& command,
                     const InvokePayload& payload, const InvokeResponder& respond);
  bool run_window(const Caller& caller, const std::string& name, const std::string& plugin,
                  const std::string& command, const InvokePayload& payload, const InvokeResponder& respond);
  void drop_gone_pages();

  AppInfo info_;
  std::shared_ptr<HostWindow> window_;
  std::shared_ptr<EventHub> events_;
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Image> images_;  // (page, rid)
  std::uint32_t next_rid_ = 1;
};

}  // namespace quil::desktop
