#include "shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "util/log.hpp"

namespace quil::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quillbarrow::shell";

GdkPixbuf* pixbuf_from_svg(std::string_view svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out != nullptr) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

void activate_item(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  bool present = false;
  if (r != nullptr) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    present = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return present;
}

void Tray::make_indicator() {
  ++attempts_;
  AppIndicator* ind = app_indicator_new_with_path("fr.vemo.quillbarrow", "fr.vemo.quillbarrow",
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_path_.c_str());
  if (ind == nullptr) return;
  indicator_ = G_OBJECT(ind);
  g_signal_connect(ind, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     auto* tray = static_cast<Tray*>(self);
                     if (!connected || tray->registration_timer_ == 0) return;
                     g_source_remove(tray->registration_timer_);
                     tray->registration_timer_ = 0;
                   }),
                   this);
  app_indicator_set_title(ind, "Quillbarrow");
  app_indicator_set_menu(ind, menu_);
  app_indicator_set_secondary_activate_target(ind, open_item_);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  if (attempts_ < kTrayAttempts)
    registration_timer_ = g_timeout_add(static_cast<guint>(registration_limit_.count()), on_registration_limit, this);
}

void Tray::drop_indicator() {
  if (registration_timer_ != 0) g_source_remove(registration_timer_);
  registration_timer_ = 0;
  if (indicator_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  // When the library fails to reach the watcher it keeps a reference of its own to the
  // indicator for good, which would keep its objects exported on the path the next one
  // needs: take them off the bus whatever the count. Its dispose frees the menu server
  // without forgetting it, so the server is handed back first or the final unref would free
  // it a second time.
  g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(indicator_);
  g_object_unref(indicator_);
  indicator_ = nullptr;
}

// Only an indicator that never registered is replaced (a registered one that loses its host
// registers again by itself when the host comes back). Every one has the same id, so the same
// object path: a registration of the old one that answers late names the new one's objects.
gboolean Tray::on_registration_limit(gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->registration_timer_ = 0;
  log::warn(kTarget, "tray icon not registered with the StatusNotifier host in time, creating it again",
            {{"attempt", std::to_string(tray->attempts_ + 1)},
             {"limit_ms", std::to_string(tray->registration_limit_.count())}});
  tray->drop_indicator();
  tray->make_indicator();
  return G_SOURCE_REMOVE;
}

Tray::~Tray() {
  drop_indicator();
  if (status_icon_ != nullptr) g_object_unref(status_icon_);
  if (menu_ != nullptr) gtk_widget_destroy(GTK_WIDGET(menu_));
}

Result<std::unique_ptr<Tray>> Tray::create(TrayActions actions, std::string_view icon_svg,
                                           const std::filesystem::path& icon_dir,
                                           std::chrono::milliseconds registration_limit) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->actions_ = std::move(actions);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Ouvrir Quillbarrow");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quitter");
  if (menu == nullptr || open == nullptr || quit == nullptr) return CoreError::protocol("cannot create the tray menu");
  g_object_ref_sink(menu);
  tray->menu_ = GTK_MENU(menu);
  g_signal_connect(open, "activate", G_CALLBACK(activate_item), &tray->actions_.on_open);
  g_signal_connect(quit, "activate", G_CALLBACK(activate_item), &tray->actions_.on_quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  if (status_notifier_host_present()) {
    std::error_code ec;
    auto dir = icon_dir / "icons";
    std::filesystem::create_directories(dir, ec);
    {
      std::ofstream out(dir / "fr.vemo.quillbarrow.svg", std::ios::binary | std::ios::trunc);
      out.write(icon_svg.data(), static_cast<std::streamsize>(icon_svg.size()));
    }
    tray->icon_path_ = dir;
    tray->open_item_ = open;
    tray->registration_limit_ = registration_limit;
    tray->make_indicator();
    if (tray->indicator_ == nullptr) return CoreError::protocol("cannot create the tray icon");
    tray->kind_ = TrayKind::AppIndicator;
    log::info(kTarget, "tray icon on the StatusNotifier host");
    return tray;
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* pix = pixbuf_from_svg(icon_svg, 64);
  GtkStatusIcon* icon = pix != nullptr ? gtk_status_icon_new_from_pixbuf(pix) : gtk_status_icon_new();
  if (pix != nullptr) g_object_unref(pix);
  if (icon == nullptr) return CoreError::protocol("cannot create the tray icon");
  tray->status_icon_ = icon;
  gtk_status_icon_set_tooltip_text(icon, "Quillbarrow");
  gtk_status_icon_set_title(icon, "Quillbarrow");
  gtk_status_icon_set_name(icon, "fr.vemo.quillbarrow");
  // "activate" is the primary (left) click: it shows the window; the menu is only for the
  // secondary button.
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     (*static_cast<std::function<void()>*>(data))();
                   }),
                   &tray->actions_.on_open);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
                     gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                                    time);
                   }),
                   menu);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  tray->kind_ = TrayKind::StatusIcon;
  log::info(kTarget, "tray icon in the system tray (no StatusNotifier host)");
  return tray;
}

}  // namespace quil::desktop::shell
