// The window "main": created hidden, shown and hidden, never closed while the program runs.
//
// Contract
// - create_main_window(window) builds a GtkWindow (GTK thread) with the title, the default
//   size, the minimum size and centring of that window description, hidden. Its close request (title bar,
//   Alt+F4, the window menu) hides it and is refused, so the page keeps its state and the
//   program keeps running; the window is destroyed only by the program's own end.
//   A position, when given, places the window's top-left corner there instead of centring it
//   (scripts/try sets one per copy through QUIL_WINDOW_POSITION so two copies open side by
//   side, also where no window manager runs to move them).
// - parse_window_position reads "X,Y" (two whole numbers of pixels, 0 to 100000); anything else
//   is no position.
// - set_window_child puts the page (or any widget) inside, replacing what was there.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quil::desktop::shell {

struct MainWindowSpec {
  std::string title = "Quillbarrow";
  int width = 880, height = 640;
  int min_width = 560, min_height = 480;
  bool centered = true;
  std::optional<std::pair<int, int>> position;
};

std::optional<std::pair<int, int>> parse_window_position(std::string_view text);
GtkWindow* create_main_window(const MainWindowSpec& spec);
void set_window_child(GtkWindow* window, GtkWidget* child);

}  // namespace quil::desktop::shell
