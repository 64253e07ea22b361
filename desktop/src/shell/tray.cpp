/*
 * Puts an icon with a two-entry menu in the desktop's notification area, over D-Bus when a
 * StatusNotifier host is there and as a GtkStatusIcon otherwise. create builds the menu and the
 * images and asks for the session bus; from then on callbacks on the main loop export the item,
 * register it with the watcher and ask whether a host stands behind it. kind_ tells which icon is
 * in use, and watcher_ numbers the watchers so that late replies can be dropped. The callbacks
 * hold the Tray as a plain pointer, so its destructor cancels or removes them.
 */
#include "shell/tray.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <string>
#include <vector>

#include "util/log.hpp"

namespace quil::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quillbarrow::shell";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both for the dbusmenu server and as the item's Menu property; the two must agree or a panel
// looks for the menu where there is none.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves as the bus name and as the interface name, which are the same string for the watcher.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kPixmapSizes[] = {22, 32, 48, 64};

// GDBus checks calls against this description before the callbacks run: an unknown method or wrong
// argument types are answered with an error there. A new property or method needs its entry here
// as well as its branch in the callback.
const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed once, on first use, and kept until the process ends. The interface takes its own
// reference because the node that owns it is released straight away; it must stay the first one in
// kItemXml.
GDBusInterfaceInfo* item_interface() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusInterfaceInfo* i = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return i;
  }();
  return info;
}

// Draws the SVG into a square of the given size. The caller owns the result; nullptr means that
// GdkPixbuf has no SVG loader or could not read the data.
GdkPixbuf* pixbuf_from_svg(std::string_view svg, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return nullptr;
  // Has to come before the first write, since the loader ignores a size set after it has worked
  // out the image's own.
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader only lends its pixbuf, so without this reference the image would go with the
    // loader below.
    if (out != nullptr) g_object_ref(out);
  } else {
    // GdkPixbuf warns about a loader finalized without a close, so the failure path closes it too;
    // a second close does no harm.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The icon as the protocol carries it: ARGB32 pixels in network byte order, one image per size.
GVariant* icon_pixmaps(std::string_view svg) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GdkPixbuf* pix = pixbuf_from_svg(svg, size);
    // A size that cannot be drawn is left out. If none can, the result is still a valid empty
    // array, because the builder was given the full type.
    if (pix == nullptr) continue;
    // The loop below steps four bytes a pixel, while an image without alpha has three.
    if (!gdk_pixbuf_get_has_alpha(pix)) {
      GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
      g_object_unref(pix);
      pix = with_alpha;
    }
    int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix), stride = gdk_pixbuf_get_rowstride(pix);
    // Borrowed from pix, so the copy must be finished before pix is released. Rows start stride
    // bytes apart, which may be more than w * 4; the output has no such padding.
    const guchar* rgba = gdk_pixbuf_read_pixels(pix);
    std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = rgba + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
        guchar* q = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        // Moves alpha to the front byte by byte, so the host's endianness plays no part: R, G, B,
        // A of 10, 20, 30, 255 becomes 255, 10, 20, 30.
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    // The byte array is copied into the variant, so argb may die with this turn of the loop; "@ay"
    // hands that variant over to the tuple.
    g_variant_builder_add(&b, "(ii@ay)", w, h,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pix);
  }
  // Sunk because the tray keeps the value across many property reads; a floating reference would
  // be taken by the first one.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// data is the address of a std::function inside the tray's actions_, so the tray must stay where
// it is in memory. Both actions must be set, as calling an empty std::function throws.
void activate_item(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// One call to a watcher: the answer is dropped when the tray has gone (the call is cancelled)
// or when that watcher has gone since.
struct WatcherCall {
  Tray* tray;
  // The value of watcher_ when the call was sent; a different value at the reply means the answer
  // is out of date.
  unsigned watcher;
  // The watcher's unique bus name, so the follow-up question goes to the process that accepted the
  // item and not to a successor under the same well-known name.
  std::string owner;
};

// The reply of a call, or nullptr with the error's text; nullptr and no text when cancelled.
GVariant* finish_call(GObject* source, GAsyncResult* result, std::string& error) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (reply == nullptr) {
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) error = err->message;
    g_error_free(err);
  }
  return reply;
}

}  // namespace

// Cancelling comes first: calls still under way then finish as cancelled, and their callbacks
// leave without touching the tray. The bus handlers go before the connection they were made on.
// Zero or nullptr marks a step never reached, as in a tray whose bus has not answered.
Tray::~Tray() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (host_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
  if (item_id_ != 0) g_dbus_connection_unregister_object(bus_, item_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
  if (status_icon_ != nullptr) g_object_unref(status_icon_);
  if (menu_ != nullptr) gtk_widget_destroy(GTK_WIDGET(menu_));
}

Result<std::unique_ptr<Tray>> Tray::create(TrayActions actions, std::string_view icon_svg) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->actions_ = std::move(actions);
  tray->icon_svg_ = std::string(icon_svg);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Ouvrir Quillbarrow");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quitter");
  if (menu == nullptr || open == nullptr || quit == nullptr) return CoreError::protocol("cannot create the tray menu");
  // A new menu has a floating reference; sinking it gives the tray one of its own.
  g_object_ref_sink(menu);
  tray->menu_ = GTK_MENU(menu);
  g_signal_connect(open, "activate", G_CALLBACK(activate_item), &tray->actions_.on_open);
  g_signal_connect(quit, "activate", G_CALLBACK(activate_item), &tray->actions_.on_quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  // Widgets start hidden, so the entries would be missing from the menu. For a GtkMenu this shows
  // the children and does not pop the menu up.
  gtk_widget_show_all(menu);

  // The menu as panels read it (com.canonical.dbusmenu), exported by the server on the
  // process's session connection once that is there.
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(menu);
  if (server == nullptr || root == nullptr) return CoreError::protocol("cannot create the tray menu");
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  tray->menu_server_ = G_OBJECT(server);

  // Must be ready before the item is exported, because on_item_property takes a reference to it
  // without looking for nullptr.
  tray->pixmaps_ = icon_pixmaps(icon_svg);
  tray->cancellable_ = g_cancellable_new();
  // Returns at once, with kind_ still Pending. Passing the raw pointer is sound because returning
  // the unique_ptr moves only the ownership, not the Tray.
  g_bus_get(G_BUS_TYPE_SESSION, tray->cancellable_, &Tray::on_bus, tray.get());
  return tray;
}

void Tray::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (bus == nullptr) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string text = err->message;
    g_error_free(err);
    // Only the destructor cancels, so self is gone by now and must not be read.
    if (cancelled) return;
    log::warn(kTarget, "no session bus for the tray icon", {{"error", text}});
    static_cast<Tray*>(self)->show_status_icon("no session bus");
    return;
  }
  static_cast<Tray*>(self)->start_on_bus(bus);
}

// Takes over the reference that g_bus_get_finish returned. The order matters: the item is exported
// before a watcher can hear of it, and the host signal is subscribed before the watch starts. If
// the export fails, neither is set up and the GtkStatusIcon stays.
void Tray::start_on_bus(GDBusConnection* bus) {
  bus_ = bus;
  static const GDBusInterfaceVTable vtable = {&Tray::on_item_method, &Tray::on_item_property, nullptr, {nullptr}};
  GError* err = nullptr;
  item_id_ = g_dbus_connection_register_object(bus_, kItemPath, item_interface(), &vtable, this, nullptr, &err);
  if (item_id_ == 0) {
    log::warn(kTarget, "cannot export the tray icon", {{"error", err->message}});
    g_error_free(err);
    show_status_icon("cannot export the StatusNotifier item");
    return;
  }
  host_signal_ = g_dbus_connection_signal_subscribe(bus_, kWatcher, kWatcher, "StatusNotifierHostRegistered",
                                                    kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &Tray::on_host_registered, this, nullptr);
  // Called at once with the watcher there or not, then at every change of its owner.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &Tray::on_watcher_appeared, &Tray::on_watcher_vanished, this, nullptr);
}

// Gives this watcher its number and offers it the item under our unique name. With a watcher there
// at the start, watcher_ goes to 1, to 2 when it vanishes and to 3 when the next appears, so a
// late reply numbered 1 no longer matches.
void Tray::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->registered_ = false;
  auto* call = new WatcherCall{tray, ++tray->watcher_, owner};
  g_dbus_connection_call(tray->bus_, owner, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(tray->bus_)), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, tray->cancellable_, &Tray::on_registered, call);
}

void Tray::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the call allocated by the sender, so it is freed on every way out, cancelled or
  // not.
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  std::string error;
  GVariant* reply = finish_call(source, result, error);
  if (reply == nullptr && error.empty()) return;  // the tray has gone
  Tray* tray = call->tray;
  if (call->watcher != tray->watcher_) {  // that watcher has gone; the next one has its own call
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  if (reply == nullptr) {
    log::warn(kTarget, "the StatusNotifier watcher refused the tray icon", {{"error", error}});
    // registered_ stays false, so a host signal cannot switch the icon back; only a later watcher
    // that accepts the item can.
    tray->show_status_icon("registration refused");
    return;
  }
  g_variant_unref(reply);
  // Set before the host is asked about, so that a host registering in the meantime is already
  // acted on by on_host_registered.
  tray->registered_ = true;
  ++tray->registrations_;
  log::info(kTarget, "tray icon registered with the StatusNotifier watcher");
  auto* next = new WatcherCall{tray, call->watcher, call->owner};
  g_dbus_connection_call(tray->bus_, call->owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, tray->cancellable_, &Tray::on_host_answer, next);
}

// Decides between the two icons once the item is registered. An error other than a cancel counts
// as no host.
void Tray::on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  std::string error;
  GVariant* reply = finish_call(source, result, error);
  if (reply == nullptr && error.empty()) return;
  Tray* tray = call->tray;
  bool host = false;
  if (reply != nullptr) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    // The type is checked first because the property arrives in a variant, and reading a boolean
    // out of another type is a GLib error.
    host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(reply);
  }
  // The host signal may have overtaken this answer, or a panel may have come back while the item
  // was in use; either way the choice stands.
  if (call->watcher != tray->watcher_ || tray->kind_ == TrayKind::StatusNotifier) return;
  if (host)
    tray->use_host();
  else
    tray->show_status_icon("no StatusNotifier host");  // until a host registers with the watcher
}

void Tray::on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                              gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // A signal that comes before the registration is accepted can be passed over, since
  // on_registered then asks for the host itself.
  if (tray->registered_ && tray->kind_ != TrayKind::StatusNotifier) tray->use_host();
}

void Tray::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // Makes replies still on their way from this watcher out of date.
  ++tray->watcher_;
  tray->registered_ = false;
  if (tray->kind_ == TrayKind::Pending) {
    tray->show_status_icon("no StatusNotifier watcher");
  } else if (tray->kind_ == TrayKind::StatusNotifier) {
    // A panel that restarts: the item registers again when the watcher is back.
    log::info(kTarget, "the StatusNotifier watcher has gone; waiting for it to come back");
  }
}

void Tray::use_host() {
  // Hidden and not released, so show_status_icon can bring the same icon back with its handlers
  // still connected.
  if (status_icon_ != nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  kind_ = TrayKind::StatusNotifier;
  log::info(kTarget, "tray icon on the StatusNotifier host");
}

void Tray::show_status_icon(const char* why) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_ == nullptr) {
    GdkPixbuf* pix = pixbuf_from_svg(icon_svg_, 64);
    // When the SVG cannot be drawn an empty icon is made, so that status_icon_ is set in either
    // case.
    status_icon_ = pix != nullptr ? gtk_status_icon_new_from_pixbuf(pix) : gtk_status_icon_new();
    if (pix != nullptr) g_object_unref(pix);
    gtk_status_icon_set_tooltip_text(status_icon_, "Quillbarrow");
    gtk_status_icon_set_title(status_icon_, "Quillbarrow");
    // No gtk_status_icon_set_name: on a realized icon it unrealizes and remakes the tray
    // window, whose pending size request then thaws the new window once too often (a GDK
    // critical at start on every classic tray); the window class is the program name
    // (g_set_prgname) already.
    // "activate" is the primary (left) click: it shows the window; the menu is only for the
    // secondary button.
    g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                       (*static_cast<std::function<void()>*>(data))();
                     }),
                     &actions_.on_open);
    g_signal_connect(status_icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
                       // The positioning function gets the icon as its data and places the menu
                       // beside it.
                       gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                                      time);
                     }),
                     menu_);
  }
  gtk_status_icon_set_visible(status_icon_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (kind_ != TrayKind::StatusIcon)
    log::info(kTarget, "tray icon in the system tray", {{"reason", why}});
  // Set after the test above, so the reason is logged only on a change to this icon and not each
  // time it is asked for again.
  kind_ = TrayKind::StatusIcon;
}

void Tray::on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  std::string_view m(method);
  // Kept in the tray because GTK asks for the position through a callback that gets only the tray
  // pointer. The "(ii)" is certain here, as GDBus has checked the arguments against kItemXml.
  if (m == "ContextMenu") g_variant_get(params, "(ii)", &tray->menu_x_, &tray->menu_y_);
  // Answered first (the parameters are gone with the call): what the action does never keeps
  // the panel waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate" || m == "SecondaryActivate") {
    tray->actions_.on_open();
  } else if (m == "ContextMenu") {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(
        tray->menu_, nullptr, nullptr,
        +[](GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer self) {
          auto* t = static_cast<Tray*>(self);
          *x = t->menu_x_;
          *y = t->menu_y_;
          *push_in = TRUE;
        },
        tray, 0, gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // Scroll: nothing to change.
}

// GDBus takes over the returned reference. The last return suits string properties only: a new
// property of another type needs its own branch.
GVariant* Tray::on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("fr.vemo.quillbarrow");
  if (p == "Title") return g_variant_new_string("Quillbarrow");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // The extra reference is the one GDBus drops; the tray keeps its own for the next read.
  if (p == "IconPixmap") return g_variant_ref(tray->pixmaps_);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "Quillbarrow", "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // IconName (the pixmap is the icon), the overlay, attention and movie names: none.
  return g_variant_new_string("");
}

}  // namespace quil::desktop::shell
