/*
 * Builds the hidden top-level window from a description, reads an optional position for it, and
 * swaps the widget it holds. Closing is turned into hiding, so the same window and its child serve
 * each later show.
 */
#include "shell/main_window.hpp"

#include <charconv>

namespace quil::desktop::shell {

std::optional<std::pair<int, int>> parse_window_position(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be consumed: "40,20" gives 40 and 20, but "1,2,3" fails because the
    // second number stops at its comma. Empty parts, signs out of range and spaces fail too.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v < 0 || v > 100000)
      return std::nullopt;
    return v;
  };
  auto x = number(text.substr(0, comma));
  auto y = number(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

GtkWindow* create_main_window(const MainWindowSpec& spec) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // A given position wins even when centring is also asked for.
  if (spec.position)
    gtk_window_move(win, spec.position->first, spec.position->second);
  else if (spec.centered)
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_role(win, "main");
  // Closing only hides: the program lives on in the notification area.
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     // TRUE stops GTK's default handling, which would destroy the window.
                     return TRUE;
                   }),
                   nullptr);
  return win;
}

void set_window_child(GtkWindow* window, GtkWidget* child) {
  // The window is a GtkBin and holds one child, so the old one must leave before the new one is
  // added.
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window))) gtk_container_remove(GTK_CONTAINER(window), old);
  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show(child);
}

}  // namespace quil::desktop::shell
