// Stand-ins for the desktop services on a private session bus (tests run under
// dbus-run-session): a notification service that records every Notify call, and a
// StatusNotifierWatcher (a tray host) that records the items that register, so a test can
// click an item and its menu entries the way a panel does (the menu over dbusmenu). A watcher
// that restarts is one of these ending and another one starting.
//
// Each service has its own bus connection and its own GLib thread; methods are thread-safe.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glib_loop_thread.hpp"

namespace quil::desktop::test {

struct ReceivedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string app_icon;
  std::optional<std::string> desktop_entry;
};

struct TrayItem {
  std::string bus_name;     // the unique name of the item's connection
  std::string object_path;  // where org.kde.StatusNotifierItem lives
};

struct FakeServicesOptions {
  bool notifications = true;
  bool body_markup = true;  // announced in GetCapabilities
  bool refuse = false;      // Notify answers a D-Bus error
  bool tray_host = false;   // own org.kde.StatusNotifierWatcher
};

class FakeSessionServices {
 public:
  explicit FakeSessionServices(FakeServicesOptions options = {});
  ~FakeSessionServices();
  FakeSessionServices(const FakeSessionServices&) = delete;
  FakeSessionServices& operator=(const FakeSessionServices&) = delete;

  // False when the names could not be owned (no session bus).
  bool ready() const { return ready_; }

  std::vector<ReceivedNotification> notifications();
  // Waits until at least n notifications arrived; false on timeout.
  bool wait_for_notifications(std::size_t n, std::chrono::milliseconds timeout);

  std::vector<TrayItem> tray_items();
  bool wait_for_tray_item(std::chrono::milliseconds timeout);

  // Clicks the entry of the item's menu whose label is `label` (mnemonic underscores are
  // ignored), through com.canonical.dbusmenu. False when no such entry exists.
  bool click_tray_menu(const TrayItem& item, const std::string& label);
  // The labels of the item's menu, in order.
  std::vector<std::string> tray_menu_labels(const TrayItem& item);
  // Reads a string property of the item (Title, Id, Menu, ...).
  std::optional<std::string> tray_property(const TrayItem& item, const std::string& name);
  // Reads any property of the item: the value (to unref), or nullptr.
  GVariant* tray_property_value(const TrayItem& item, const std::string& name);
  // Calls a method of the item's org.kde.StatusNotifierItem interface the way a panel does
  // on a click (Activate, SecondaryActivate, ContextMenu take the point, Scroll a delta and
  // an orientation); consumes `args`. False when the item answers an error.
  bool call_tray_item(const TrayItem& item, const std::string& method, GVariant* args);
  // The process behind the item's connection, while it is on the bus.
  std::optional<int> tray_item_pid(const TrayItem& item);

  // Called on the services' thread.
  void on_method(const char* interface, const char* method, GVariant* params, GDBusMethodInvocation* inv,
                 const char* sender);
  GVariant* on_property(const char* interface, const char* property);

 private:
  struct MenuEntry {
    int id;
    std::string label;
  };
  std::optional<std::string> menu_path(const TrayItem& item);
  std::vector<MenuEntry> menu_entries(const TrayItem& item);

  FakeServicesOptions options_;
  GDBusConnection* conn_ = nullptr;
  bool ready_ = false;
  unsigned next_id_ = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedNotification> notifications_;
  std::vector<TrayItem> items_;
  GlibLoopThread loop_;  // last: stops before the rest goes
};

}  // namespace quil::desktop::test
