// The window "main": created hidden, shown and hidden, never closed while the program runs.
//
// Contract
// - create_main_window(window) builds a GtkWindow (GTK thread) with the title, the default
//   size, the minimum size and centring of that window description, hidden. Its close request (title bar,
//   Alt+F4, the window menu) hides it and is refused, so the page keeps its state and the
//   program keeps running; the window is destroyed only by the program's own end.
// - set_window_child puts the page (or any widget) inside, replacing what was there.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quil::desktop::shell {

struct MainWindowSpec {
  std::string title = "Quillbarrow";
  int width = 880, height = 640;
  int min_width = 560, min_height = 480;
  bool centered = true;
};

GtkWindow* create_main_window(const MainWindowSpec& spec);
void set_window_child(GtkWindow* window, GtkWidget* child);

}  // namespace quil::desktop::shell
