// What the framework's window and webview commands read of a host's native window.
//
// Contract
// - A host that shows the page in a native window hands the bridge one HostWindow; the
//   bridge calls it on the thread on which the host hands it the page's calls (the GTK thread
//   for the WebKitGTK host), so an implementation reads its toolkit directly. A host without
//   a native window (the development host) hands none, and the window and webview commands
//   then answer "window not found".
// - facts(): the window as it is now. Positions and sizes are in physical pixels (logical
//   pixels times the scale factor), positions relative to the whole screen; the webview's
//   position is relative to the window's client area.
// - toggle_maximize(): maximizes the window, or restores it when it is maximized; does
//   nothing when the window is not resizable.
// - Never throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quil::desktop {

struct PixelRect {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct MonitorFacts {
  std::optional<std::string> name;
  PixelRect bounds;
  PixelRect work_area;
  double scale_factor = 1;
};

struct WindowFacts {
  std::string title;
  PixelRect inner;  // the client area
  PixelRect outer;  // with the decorations
  PixelRect webview;
  double scale_factor = 1;
  bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
  bool resizable = true, decorated = true, closable = true, minimizable = true, maximizable = true;
  bool always_on_top = false, enabled = true;
  bool dark = false;  // the desktop theme's choice for the window
  std::vector<MonitorFacts> monitors;
  std::optional<std::size_t> current_monitor, primary_monitor;  // indices into monitors
  std::optional<std::pair<int, int>> cursor;                     // on the screen
};

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual WindowFacts facts() = 0;
  virtual void toggle_maximize() = 0;
};

}  // namespace quil::desktop
