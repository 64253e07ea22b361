// The icon in the notification area and its menu "Ouvrir Quillbarrow" / "Quitter".
//
// Contract
// - Built on the GTK thread; lives until the program ends.
// - A StatusNotifier host on the session bus (org.kde.StatusNotifierWatcher with a host
//   registered): an ayatana AppIndicator, title "Quillbarrow", whose menu the panel shows
//   (middle click opens the window; panels open the menu on a click as they see fit).
//   Otherwise a GtkStatusIcon with the tooltip "Quillbarrow": a left click opens the
//   window and never the menu; the right button opens the menu.
// - The image is the program's icon (the SVG bytes given), written for the panel as
//   icons/fr.vemo.quillbarrow.svg in the given private folder when an AppIndicator is used.
// - on_open and on_quit run on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace quil::desktop::shell {

struct TrayActions {
  std::function<void()> on_open;
  std::function<void()> on_quit;
};

enum class TrayKind { AppIndicator, StatusIcon };

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  static Result<std::unique_ptr<Tray>> create(TrayActions actions, std::string_view icon_svg,
                                              const std::filesystem::path& icon_dir);
  TrayKind kind() const { return kind_; }
  // The menu, for tests that click its entries in process.
  GtkMenu* menu() const { return menu_; }
  GtkStatusIcon* status_icon() const { return status_icon_; }

 private:
  Tray() = default;
  TrayActions actions_;
  TrayKind kind_ = TrayKind::StatusIcon;
  GtkMenu* menu_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
};

// Whether a StatusNotifier host is on the session bus now.
bool status_notifier_host_present();

}  // namespace quil::desktop::shell
