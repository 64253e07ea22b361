/*
 * Pins the access table that decides which plugin commands a page may call. The first test walks
 * the standard table and fixes its shape, grant by grant and plugin by plugin; the next asks that
 * table for decisions on command name, window and call origin. The last two cover the pattern
 * matcher and the refusal texts, compared word for word.
 */
#include "host/access.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quil::desktop {
namespace {

TEST(AccessTable, ExactlyTheCoreDefaultSet) {
  AccessTable t = AccessTable::standard();
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : t.allowed()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos);
    // "plugin:" is 7 characters long, so "plugin:event|listen", with its bar at 12, counts under
    // substr(7, 5), "event".
    ++per_plugin[name.substr(7, bar - 7)];
    // Must be fatal: the checks below read grants[0].
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, CallOrigin::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_EQ(t.allowed().size(), 92u);
  // The counts add up to the 92 above. A command moved between plugins keeps that total but fails
  // here, as does a plugin that is not listed.
  const std::map<std::string, int> want = {{"app", 8},   {"event", 4},     {"image", 5},
                                           {"menu", 22}, {"path", 8},      {"resources", 1},
                                           {"tray", 12}, {"webview", 4},   {"window", 28}};
  EXPECT_EQ(per_plugin, want);
}

TEST(AccessTable, Decisions) {
  AccessTable t = AccessTable::standard();
  struct Case {
    std::string_view name, window;
    CallOrigin origin;
    bool allowed;
  };
  // Refusals come in two kinds: commands of a plugin that has other grants (window|close) and
  // plugins with no grant at all (dialog, updater).
  const Case cases[] = {
      {"plugin:event|listen", "main", CallOrigin::Local, true},
      {"plugin:event|unlisten", "main", CallOrigin::Local, true},
      {"plugin:window|is_maximized", "main", CallOrigin::Local, true},
      {"plugin:window|internal_toggle_maximize", "main", CallOrigin::Local, true},
      {"plugin:resources|close", "main", CallOrigin::Local, true},
      {"plugin:window|close", "main", CallOrigin::Local, false},
      {"plugin:window|minimize", "main", CallOrigin::Local, false},
      {"plugin:window|set_title", "main", CallOrigin::Local, false},
      {"plugin:window|toggle_maximize", "main", CallOrigin::Local, false},
      {"plugin:app|exit", "main", CallOrigin::Local, false},
      {"plugin:webview|create_webview", "main", CallOrigin::Local, false},
      {"plugin:dialog|open", "main", CallOrigin::Local, false},
      {"plugin:notification|notify", "main", CallOrigin::Local, false},
      {"plugin:clipboard-manager|read_text", "main", CallOrigin::Local, false},
      {"plugin:updater|check", "main", CallOrigin::Local, false},
      {"plugin:autostart|enable", "main", CallOrigin::Local, false},
      {"plugin:event|listen", "other", CallOrigin::Local, false},  // another window
      {"plugin:event|listen", "main", CallOrigin::Remote, false},  // a remote page
      {"plugin:event|Listen", "main", CallOrigin::Local, false},
      {"get_state", "main", CallOrigin::Local, false},  // own commands are not in the table
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.allows(c.name, c.window, c.origin), c.allowed) << c.name << " from " << c.window;
}

TEST(AccessTable, GlobPatterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // "?" takes exactly one character: here it uses up the "i", and the pattern's own "i" then meets
  // "n".
  EXPECT_FALSE(glob_match("m?in", "min"));
  EXPECT_TRUE(glob_match("*a*n", "main"));
}

TEST(AccessTable, Messages) {
  EXPECT_EQ(not_allowed_message("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(not_found_message("Get_State"), "Command Get_State not found");
}

}  // namespace
}  // namespace quil::desktop
