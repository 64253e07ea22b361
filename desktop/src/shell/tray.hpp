// The icon in the notification area and its menu "Ouvrir Quillbarrow" / "Quitter".
//
// Contract
// - Built and destroyed on the GTK thread; lives until the program ends. on_open and on_quit
//   run on the GTK thread.
// - Our own StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem on the
//   session bus): Id "fr.vemo.quillbarrow", Title and tooltip "Quillbarrow", Category
//   "ApplicationStatus", Status "Active", the program's icon as IconPixmap (the SVG given,
//   drawn at a few sizes), ItemIsMenu false and Menu "/MenuBar", where libdbusmenu exports the
//   GTK menu. Activate (the left click) and SecondaryActivate (the middle click) show the
//   window; ContextMenu pops the GTK menu up at the given point; Scroll does nothing.
// - Everything on the bus waits for the process's session connection (asked for
//   asynchronously, so a slow bus never holds the GTK thread). Once it is there the item is
//   registered with org.kde.StatusNotifierWatcher (our unique name) whenever a watcher owns
//   that name, again each time a watcher appears (a panel that restarts).
// - Without a watcher on the bus, without a StatusNotifier host behind it, when the
//   registration is refused, or without a session bus at all: a GtkStatusIcon with the
//   tooltip "Quillbarrow" (the left click shows the window and never opens the menu; the right
//   button opens the menu). It is hidden again once a host is there and our item registered.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quil::desktop::shell {

struct TrayActions {
  std::function<void()> on_open;
  std::function<void()> on_quit;
};

// Pending: the session bus or the watcher has not answered yet.
enum class TrayKind { Pending, StatusNotifier, StatusIcon };

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  static Result<std::unique_ptr<Tray>> create(TrayActions actions, std::string_view icon_svg);
  TrayKind kind() const { return kind_; }
  // Registrations the watchers accepted so far (one per watcher that appeared).
  int registrations() const { return registrations_; }
  // The menu, for tests that click its entries in process.
  GtkMenu* menu() const { return menu_; }
  GtkStatusIcon* status_icon() const { return status_icon_; }


 private:
  Tray() = default;
  void start_on_bus(GDBusConnection* bus);
  void use_host();
  void show_status_icon(const char* why);

  // The bus side, all on the GTK thread's context.
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer call);
  static void on_host_answer(GObject* source, GAsyncResult* result, gpointer call);
  static void on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                 gpointer self);
  static void on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError**, gpointer self);

  TrayActions actions_;
  TrayKind kind_ = TrayKind::Pending;
  std::string icon_svg_;
  GtkMenu* menu_ = nullptr;
  gint menu_x_ = 0, menu_y_ = 0;  // where ContextMenu asked for the menu
  GtkStatusIcon* status_icon_ = nullptr;
  GVariant* pixmaps_ = nullptr;
  GObject* menu_server_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint item_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_ = 0;
  // Counts the watchers seen, so the answer of one that has gone since is ignored.
  unsigned watcher_ = 0;
  bool registered_ = false;
  int registrations_ = 0;
};

}  // namespace quil::desktop::shell
