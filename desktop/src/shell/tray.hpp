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
// - An AppIndicator that has not registered with the host within registration_limit (the
//   library can lose its own registration when the session bus is slow to hand it a
//   connection) is replaced by a new one with the same menu, title and icon, at most
//   kTrayAttempts times in all, each logged as a warning. The timer lives on the default
//   main context and ends with the tray.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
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

inline constexpr std::chrono::milliseconds kTrayRegistrationLimit{5000};
inline constexpr int kTrayAttempts = 3;

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  static Result<std::unique_ptr<Tray>> create(TrayActions actions, std::string_view icon_svg,
                                              const std::filesystem::path& icon_dir,
                                              std::chrono::milliseconds registration_limit = kTrayRegistrationLimit);
  TrayKind kind() const { return kind_; }
  // The menu, for tests that click its entries in process.
  GtkMenu* menu() const { return menu_; }
  GtkStatusIcon* status_icon() const { return status_icon_; }

 private:
  Tray() = default;
  void make_indicator();
  void drop_indicator();
  static gboolean on_registration_limit(gpointer self);

  TrayActions actions_;
  TrayKind kind_ = TrayKind::StatusIcon;
  GtkMenu* menu_ = nullptr;
  GObject* indicator_ = nullptr;
  std::filesystem::path icon_path_;
  GtkWidget* open_item_ = nullptr;
  std::chrono::milliseconds registration_limit_{};
  int attempts_ = 0;
  guint registration_timer_ = 0;
  GtkStatusIcon* status_icon_ = nullptr;
};

// Whether a StatusNotifier host is on the session bus now.
bool status_notifier_host_present();

}  // namespace quil::desktop::shell
