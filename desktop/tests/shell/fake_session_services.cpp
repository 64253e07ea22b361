/*
 * Plays the desktop's notification service and tray host on the session bus, so a program under
 * test can be watched and driven from outside. Setup opens a separate connection, exports the
 * objects chosen in the options and takes their bus names; ready_ tells whether all of that
 * worked. Incoming calls pass through C callbacks into on_method, which stores notifications and
 * tray items under mu_ and wakes the waiting methods. The tray methods go the other way: they take
 * an item recorded at registration and call it over the same connection to read properties, list
 * its menu or click an entry.
 */
#include "fake_session_services.hpp"

#include <cstdio>

namespace quil::desktop::test {

namespace {

// The constructor picks the interfaces by position, notifications at 0 and the watcher at 1, so
// their order must stay. GDBus checks incoming arguments against these signatures before on_method
// runs, which is why the unpacking there does not test types.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// GDBus takes plain functions, so the object travels as user data, given at registration, and is
// cast back here.
void method_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  static_cast<FakeSessionServices*>(self)->on_method(interface, method, params, inv, sender);
}

GVariant* get_property(GDBusConnection*, const char*, const char*, const char* interface, const char* property,
                       GError**, gpointer self) {
  return static_cast<FakeSessionServices*>(self)->on_property(interface, property);
}

// The setter is null because the properties declared above are read-only.
const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {nullptr}};

// Flag 4 asks D-Bus not to queue: if another connection holds the name, the answer comes at once
// with a different code and this returns false. A failed call, with a limit of 5 seconds, gives
// false as well.
bool request_name(GDBusConnection* conn, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) {
    g_error_free(err);
    return false;
  }
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1 || code == 4;  // primary owner, or already owner
}

// Menu labels mark their shortcut letter with an underscore: "_Quitter" becomes "Quitter", so
// tests can use the visible text. Underscores are dropped wherever they stand.
std::string strip_mnemonic(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s)
    if (*s != '_') out += *s;
  return out;
}

}  // namespace

// The first function sets everything up and its result becomes ready_; the second undoes it. A
// failure leaves the object built but not ready, so ready_ has to be looked at before relying on
// the services.
FakeSessionServices::FakeSessionServices(FakeServicesOptions options) : options_(options) {
  ready_ = loop_.start(
      [this] {
        GError* err = nullptr;
        // Only the address is taken from GLib, not its shared session connection. The services get
        // a connection of their own, which can be closed without touching other users in the
        // process.
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (address != nullptr) {
          conn_ = g_dbus_connection_new_for_address_sync(
              address,
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &err);
          g_free(address);
        }
        // One err serves both steps: the connection is tried only if the address was found, so at
        // most one error is set. In either case conn_ stays null, and that decides ok.
        if (err != nullptr) g_error_free(err);
        bool ok = conn_ != nullptr;
        if (ok) {
          GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
          if (options_.notifications) {
            // Exported before the name is requested, so a client that sees the name appear can
            // call the object at once.
            g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &kVTable, this,
                                              nullptr, nullptr);
            // Once ok is false the short-circuit skips further requests; a name that is already
            // taken makes the whole setup fail.
            ok = ok && request_name(conn_, "org.freedesktop.Notifications");
          }
          if (options_.tray_host) {
            g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[1], &kVTable, this,
                                              nullptr, nullptr);
            ok = ok && request_name(conn_, "org.kde.StatusNotifierWatcher");
          }
          // The connection keeps its own reference to each registered interface, so the parsed
          // tree can go.
          g_dbus_node_info_unref(node);
        }
        return ok;
      },
      [this] {
        // Null when setup did not get a connection, in which case nothing has to be closed.
        if (conn_ != nullptr) {
          g_dbus_connection_close_sync(conn_, nullptr, nullptr);
          g_object_unref(conn_);
        }
      });
}

FakeSessionServices::~FakeSessionServices() = default;

// Each path answers the invocation once, since a caller would otherwise wait until its timeout.
// GDBus rejects methods that the XML does not declare, so the branches need to cover just those.
void FakeSessionServices::on_method(const char* interface, const char* method, GVariant* params,
                                    GDBusMethodInvocation* inv, const char* sender) {
  std::string_view m(method);
  if (std::string_view(interface) == "org.freedesktop.Notifications") {
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      // Announced only on request, so tests can see how a client writes its body for servers with
      // and without markup.
      if (options_.body_markup) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "quil", "1", "1.2"));
    } else if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      // A refused notification is answered with an error and is not recorded, so
      // wait_for_notifications does not count it.
      if (options_.refuse) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Error.Refused",
                                                   "refused by the fake service");
        return;
      }
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" texts point into params and are not freed. "@as" and "@a{sv}" give new
      // references, which are released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      ReceivedNotification n{app, summary, body, icon, std::nullopt};
      const char* entry = nullptr;
      // The text found belongs to hints, so it is copied into n before hints is released. A
      // missing hint, or one that is not a string, leaves desktop_entry empty.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      unsigned id;
      {
        // The notification and its id are handled under one lock, so ids rise in the order of the
        // list.
        std::lock_guard lock(mu_);
        notifications_.push_back(std::move(n));
        id = next_id_++;
      }
      // Waiters are woken before the reply goes out: once a client has its id, the notification is
      // already visible to the test.
      cv_.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    }
    return;
  }
  // A service text such as "/org/example/Item" is paired with the caller's unique bus name, while
  // a bus name such as "org.example.Item" is paired with the path /StatusNotifierItem.
  if (m == "RegisterStatusNotifierItem") {
    const char* service;
    g_variant_get(params, "(&s)", &service);
    // Items register either a bus name or an object path on their own connection.
    TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    {
      std::lock_guard lock(mu_);
      items_.push_back(item);
    }
    cv_.notify_all();
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Sent to all listeners with the text as it was registered, not the pair stored in items_.
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
  } else {
    // Reached when a host registers itself: it gets an empty reply and nothing is stored.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// The two fixed values tell programs that a host is present and which protocol it speaks. What
// remains is the list of registered items, the only other property declared, with name and path
// joined: ":1.7" and "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
GVariant* FakeSessionServices::on_property(const char*, const char* property) {
  std::string_view p(property);
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // Held while items_ is read, because a test thread may be copying it and a registration may
  // extend it.
  std::lock_guard lock(mu_);
  for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
  return g_variant_builder_end(&b);
}

// Returns a copy made under the lock, so the caller can go through it while further notifications
// arrive.
std::vector<ReceivedNotification> FakeSessionServices::notifications() {
  std::lock_guard lock(mu_);
  return notifications_;
}

// n is a total since the start, not a number of new arrivals: with two already recorded, waiting
// for 2 returns at once and the next one needs 3. False means the time ran out.
bool FakeSessionServices::wait_for_notifications(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notifications_.size() >= n; });
}

std::vector<TrayItem> FakeSessionServices::tray_items() {
  std::lock_guard lock(mu_);
  return items_;
}

// Items are never taken off the list, so this returns at once after the first registration, even
// if that program has ended since.
bool FakeSessionServices::wait_for_tray_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
}

// Returns a reference that the caller must release, or null when the item does not answer within 5
// seconds or has no such property. Unpacking "(v)" yields the inner value, so callers do not see
// the variant around it.
GVariant* FakeSessionServices::tray_property_value(const TrayItem& item, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(conn_, item.bus_name.c_str(), item.object_path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::optional<std::string> FakeSessionServices::tray_property(const TrayItem& item, const std::string& name) {
  GVariant* v = tray_property_value(item, name);
  if (v == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Both types are read as text because Menu holds an object path and not a string. A value of
  // another type gives nullopt, just as a failed read does.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

// args may be null for a method without arguments; a freshly made floating value is taken over by
// the call and must not be released by the caller. The null reply type accepts whatever the item
// answers.
bool FakeSessionServices::call_tray_item(const TrayItem& item, const std::string& method, GVariant* args) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, item.bus_name.c_str(), item.object_path.c_str(),
                                            "org.kde.StatusNotifierItem", method.c_str(), args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) {
    std::fprintf(stderr, "fake tray host: %s failed: %s\n", method.c_str(), err->message);
    g_error_free(err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

// The bus daemon answers this, not the item, so it works even while the program is busy. nullopt
// means that the name has no owner or the call failed.
std::optional<int> FakeSessionServices::tray_item_pid(const TrayItem& item) {
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", item.bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<int>(pid);
}

std::optional<std::string> FakeSessionServices::menu_path(const TrayItem& item) { return tray_property(item, "Menu"); }

// Asks for the layout from the root, id 0, at full depth, -1, but returns just the root's direct
// children; entries of submenus are left out. An empty list can mean an empty menu, no Menu
// property or a failed call.
std::vector<FakeSessionServices::MenuEntry> FakeSessionServices::menu_entries(const TrayItem& item) {
  std::vector<MenuEntry> out;
  auto path = menu_path(item);
  if (!path) return out;
  // "^as" reads up to the closing null, so it must stay. Naming "label" limits the reply to the
  // one property used here.
  const char* props[] = {"label", nullptr};
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) {
    std::fprintf(stderr, "fake tray host: GetLayout failed: %s\n", err->message);
    g_error_free(err);
    return out;
  }
  guint32 revision;
  GVariant* layout = nullptr;
  // Each "@" part is a new reference, so layout, root_props and children are released separately
  // at the end, besides the reply itself.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  gint32 root_id;
  GVariant* root_props;
  GVariant* children;
  g_variant_get(layout, "(i@a{sv}@av)", &root_id, &root_props, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child;
  // g_variant_iter_next gives a new reference for every child and does not release the one before,
  // hence the unref at the end of each round.
  while (g_variant_iter_next(&iter, "v", &child)) {
    gint32 id;
    GVariant* cprops;
    GVariant* grandchildren;
    g_variant_get(child, "(i@a{sv}@av)", &id, &cprops, &grandchildren);
    const char* label = nullptr;
    // Entries without a label, such as separators, are skipped. The id is kept because a click has
    // to name the entry by it.
    if (g_variant_lookup(cprops, "label", "&s", &label)) out.push_back({id, strip_mnemonic(label)});
    g_variant_unref(cprops);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::vector<std::string> FakeSessionServices::tray_menu_labels(const TrayItem& item) {
  std::vector<std::string> out;
  for (auto& e : menu_entries(item)) out.push_back(e.label);
  return out;
}

// Clicks the first entry whose label, without underscores, equals the given one. False means no
// menu, no such label or a message that could not be sent; true says the click went out, not that
// the program acted on it.
bool FakeSessionServices::click_tray_menu(const TrayItem& item, const std::string& label) {
  auto path = menu_path(item);
  if (!path) return false;
  for (auto& e : menu_entries(item)) {
    if (e.label != label) continue;
    // Sent without waiting for a reply, as panels do: "Quitter" may end the program before
    // it answers.
    GDBusMessage* msg =
        g_dbus_message_new_method_call(item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event");
    // The signature is that of dbusmenu's Event: the entry's id, the event, a data value that is a
    // plain 0 here, and a timestamp of 0.
    g_dbus_message_set_body(msg, g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
    g_dbus_message_set_flags(msg, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    gboolean sent = g_dbus_connection_send_message(conn_, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(msg);
    if (!sent) return false;
    // Sending only queues the message for the connection's worker, so the flush makes sure it has
    // been written before this returns.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    return true;
  }
  return false;
}

}  // namespace quil::desktop::test
