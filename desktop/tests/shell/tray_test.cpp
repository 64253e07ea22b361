// The tray under xvfb-run on a private session bus, with the fake watcher of
// fake_session_services as the panel: registration, the watcher going and coming back, the
// clicks a panel sends, the menu over dbusmenu, and the classic tray icon without a watcher.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_session_services.hpp"
#include "shell/tray.hpp"
#include "slow_bus.hpp"
#include "spin.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::shell {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

// A red square: its pixels tell the byte order of the icon the panel receives.
constexpr std::string_view kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='#ff0000'/></svg>";

// How long a test waits for what it expects of the loop.
constexpr auto kWait = 10s;

// Runs `panel` (blocking calls to the program's objects, as a panel makes them) on a thread of
// its own while the GTK loop turns, so the tray can answer.
template <typename F>
auto as_panel(F panel) {
  std::optional<decltype(panel())> out;
  std::thread t([&] { out = panel(); });
  spin_until([&] { return out.has_value(); }, 20s);
  t.join();
  return *out;
}

struct Counts {
  int opened = 0, quit = 0;
};

std::unique_ptr<Tray> make_tray(Counts& c) {
  auto tray = Tray::create({[&c] { ++c.opened; }, [&c] { ++c.quit; }}, kSvg);
  EXPECT_TRUE(tray.ok());
  return tray.ok() ? std::move(*tray) : nullptr;
}

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)"; }
};

TEST_F(TrayTest, StatusIconWithoutAWatcherLeftClickOpensRightButtonMenu) {
  test::FakeSessionServices services({.notifications = false, .tray_host = false});
  Counts c;
  auto tray = make_tray(c);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return tray->kind() != TrayKind::Pending; }, kWait));
  ASSERT_EQ(tray->kind(), TrayKind::StatusIcon);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = tray->status_icon();
  char* tip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tip, "Quillbarrow");
  g_free(tip);
  EXPECT_TRUE(gtk_status_icon_get_visible(icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_emit_by_name(icon, "activate");  // the primary button
  EXPECT_EQ(c.opened, 1);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(tray->menu())));

  // The menu: two entries in order, each doing its own thing.
  GList* items = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
  ASSERT_EQ(g_list_length(items), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Ouvrir Quillbarrow");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data)), "Quitter");
  gtk_menu_item_activate(GTK_MENU_ITEM(items->next->data));
  EXPECT_EQ(c.quit, 1);
  EXPECT_EQ(c.opened, 1);
  g_list_free(items);
}

TEST_F(TrayTest, OnAWatcherThePanelSeesTheItemAndDrivesItOverTheBus) {
  test::FakeSessionServices services({.notifications = false, .tray_host = true});
  ASSERT_TRUE(services.ready());
  Counts c;
  auto tray = make_tray(c);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return tray->kind() == TrayKind::StatusNotifier; }, kWait)) << "never on the host";
  EXPECT_EQ(tray->registrations(), 1);
  EXPECT_EQ(tray->status_icon(), nullptr) << "a classic tray icon besides the item";
  ASSERT_EQ(services.tray_items().size(), 1u);
  auto item = services.tray_items().front();

  struct Seen {
    std::vector<std::optional<std::string>> texts;
    bool item_is_menu = true;
    std::vector<std::string> labels;
    std::vector<std::pair<int, int>> sizes;
    std::vector<unsigned> first_pixel;
  };
  auto seen = as_panel([&] {
    Seen s;
    for (const char* name : {"Id", "Title", "Category", "Status", "Menu"}) s.texts.push_back(services.tray_property(item, name));
    if (GVariant* v = services.tray_property_value(item, "ItemIsMenu")) {
      s.item_is_menu = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    if (GVariant* v = services.tray_property_value(item, "IconPixmap")) {
      GVariantIter iter;
      g_variant_iter_init(&iter, v);
      gint32 w, h;
      GVariant* bytes;
      while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
        s.sizes.emplace_back(w, h);
        if (n == static_cast<gsize>(w) * h * 4)
          s.first_pixel.push_back((unsigned{data[0]} << 24) | (data[1] << 16) | (data[2] << 8) | data[3]);
        g_variant_unref(bytes);
      }
      g_variant_unref(v);
    }
    s.labels = services.tray_menu_labels(item);
    return s;
  });
  EXPECT_EQ(seen.texts, (std::vector<std::optional<std::string>>{"fr.vemo.quillbarrow", "Quillbarrow",
                                                                 "ApplicationStatus", "Active", "/MenuBar"}));
  EXPECT_FALSE(seen.item_is_menu) << "a left click must reach Activate, not open the menu";
  EXPECT_EQ(seen.sizes, (std::vector<std::pair<int, int>>{{22, 22}, {32, 32}, {48, 48}, {64, 64}}));
  // Opaque red in ARGB, network byte order: A, R, G, B.
  EXPECT_EQ(seen.first_pixel, (std::vector<unsigned>(4, 0xffff0000u)));
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"Ouvrir Quillbarrow", "Quitter"}));

  // The left and the middle click show the window; scrolling does nothing; the right click's
  // ContextMenu opens the menu and shows nothing.
  EXPECT_TRUE(as_panel([&] { return services.call_tray_item(item, "Activate", g_variant_new("(ii)", 5, 5)); }));
  ASSERT_TRUE(spin_until([&] { return c.opened == 1; }, kWait));
  EXPECT_TRUE(
      as_panel([&] { return services.call_tray_item(item, "SecondaryActivate", g_variant_new("(ii)", 5, 5)); }));
  ASSERT_TRUE(spin_until([&] { return c.opened == 2; }, kWait));
  EXPECT_TRUE(as_panel([&] { return services.call_tray_item(item, "Scroll", g_variant_new("(is)", 1, "vertical")); }));
  EXPECT_TRUE(
      as_panel([&] { return services.call_tray_item(item, "ContextMenu", g_variant_new("(ii)", 100, 100)); }));
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(tray->menu())); }, kWait)) << "no menu";
  gtk_menu_popdown(tray->menu());
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(c.opened, 2);
  EXPECT_EQ(c.quit, 0);

  // "Quitter" as panels send it, through dbusmenu's Event.
  EXPECT_TRUE(as_panel([&] { return services.click_tray_menu(item, "Quitter"); }));
  ASSERT_TRUE(spin_until([&] { return c.quit == 1; }, kWait));
  EXPECT_EQ(c.opened, 2);
}

// A panel that restarts: its watcher leaves the bus and a new one takes the name; the item
// registers with the new one and works there.
TEST_F(TrayTest, RegistersAgainWhenTheWatcherComesBack) {
  Counts c;
  std::unique_ptr<Tray> tray;
  {
    test::FakeSessionServices first({.notifications = false, .tray_host = true});
    ASSERT_TRUE(first.ready());
    tray = make_tray(c);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(spin_until([&] { return tray->kind() == TrayKind::StatusNotifier; }, kWait));
    EXPECT_EQ(first.tray_items().size(), 1u);
  }
  spin_until([] { return false; }, 300ms);  // the watcher's name is gone meanwhile
  test::FakeSessionServices second({.notifications = false, .tray_host = true});
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(spin_until([&] { return tray->registrations() == 2; }, kWait)) << "not registered with the new watcher";
  ASSERT_EQ(second.tray_items().size(), 1u);
  EXPECT_EQ(tray->kind(), TrayKind::StatusNotifier);
  auto item = second.tray_items().front();
  EXPECT_TRUE(as_panel([&] { return second.click_tray_menu(item, "Ouvrir Quillbarrow"); }));
  ASSERT_TRUE(spin_until([&] { return c.opened == 1; }, kWait));
}

// A panel that starts after the program: the classic icon first, then the item, and the
// classic icon goes away.
TEST_F(TrayTest, AWatcherThatAppearsLaterTakesOverFromTheStatusIcon) {
  Counts c;
  auto tray = make_tray(c);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return tray->kind() != TrayKind::Pending; }, kWait));
  ASSERT_EQ(tray->kind(), TrayKind::StatusIcon);
  test::FakeSessionServices services({.notifications = false, .tray_host = true});
  ASSERT_TRUE(services.ready());
  ASSERT_TRUE(spin_until([&] { return tray->kind() == TrayKind::StatusNotifier; }, kWait));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_FALSE(gtk_status_icon_get_visible(tray->status_icon()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_EQ(services.tray_items().size(), 1u);
}

// Run alone (its own process): the process's first session connection goes through a socket
// that passes it on to the bus only after two seconds. Making the tray does not wait for it;
// the item registers once the connection is there, and works.
TEST_F(TrayTest, DelayedConnectionRegistersOnceTheBusAnswers) {
  test::FakeSessionServices services({.notifications = false, .tray_host = true});
  ASSERT_TRUE(services.ready());
  quil::test::TempDir tmp;
  test::SlowBus slow(tmp / "bus", 2000ms);
  ASSERT_TRUE(slow.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", slow.address().c_str(), 1);

  Counts c;
  auto start = std::chrono::steady_clock::now();
  auto tray = make_tray(c);
  ASSERT_TRUE(tray);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1000ms) << "making the tray waited for the bus";
  EXPECT_EQ(tray->kind(), TrayKind::Pending);
  ASSERT_TRUE(spin_until([&] { return tray->kind() != TrayKind::Pending; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(slow.accepted(), 1) << "the tray's connection did not take the slow way";
  ASSERT_EQ(tray->kind(), TrayKind::StatusNotifier);
  ASSERT_EQ(services.tray_items().size(), 1u);
  auto item = services.tray_items().front();
  EXPECT_EQ(as_panel([&] { return services.tray_menu_labels(item); }),
            (std::vector<std::string>{"Ouvrir Quillbarrow", "Quitter"}));
  EXPECT_TRUE(as_panel([&] { return services.click_tray_menu(item, "Quitter"); }));
  ASSERT_TRUE(spin_until([&] { return c.quit == 1; }, kWait));
}

}  // namespace
}  // namespace quil::desktop::shell
