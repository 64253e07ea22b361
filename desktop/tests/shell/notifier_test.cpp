// Runs under dbus-run-session: the notifications reach a fake service on a private bus.
#include "shell/notifier.hpp"

#include <gtest/gtest.h>

#include "fake_session_services.hpp"
#include "util/log.hpp"

namespace quil::desktop::shell {
namespace {

using namespace std::chrono_literals;

// Input is taken as plain text, so "&amp;" has its ampersand escaped again and becomes
// "&amp;amp;". The replacements are not escaped in turn: "<" gives "&lt;", not "&amp;lt;".
// Apostrophes, line breaks and UTF-8 bytes pass unchanged.
TEST(EscapeMarkup, ReplacesTheFourCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"R&D", "R&amp;D"},
      {"x > y", "x &gt; y"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"l'appareil", "l'appareil"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
      {"ligne 1\nligne 2 \xC3\xA9", "ligne 1\nligne 2 \xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
}

TEST(LibnotifyNotifier, ReachesTheServiceWithTitleBodyAndDesktopEntry) {
  test::FakeSessionServices service;
  ASSERT_TRUE(service.ready()) << "no private session bus (run under dbus-run-session)";
  LibnotifyNotifier notifier;
  notifier.notify("Quillbarrow", "Les notifications fonctionnent.");
  notifier.notify("R&D", "x > y & \"z\" l'été");
  // notifications() returns what has been recorded so far without waiting, so the test relies on
  // flush to return only after both calls reached the service.
  notifier.flush();
  auto got = service.notifications();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_name, "Quillbarrow");
  EXPECT_EQ(got[0].summary, "Quillbarrow");
  EXPECT_EQ(got[0].body, "Les notifications fonctionnent.");
  // The field is optional, and an absent desktop entry compares unequal to the text, so this fails
  // on a missing hint as well as on a wrong one.
  EXPECT_EQ(got[0].desktop_entry, "fr.vemo.quillbarrow");
  // The service reads markup: the body is escaped, the title is plain text.
  EXPECT_EQ(got[1].summary, "R&D");
  EXPECT_EQ(got[1].body, "x &gt; y &amp; &quot;z&quot; l'été");
}

// Escaping depends on what the service announces: with markup this body would arrive as "a &lt; b
// &amp; c".
TEST(LibnotifyNotifier, ServiceWithoutMarkupGetsTheBodyAsTyped) {
  test::FakeSessionServices service({.body_markup = false});
  ASSERT_TRUE(service.ready());
  LibnotifyNotifier notifier;
  notifier.notify("T", "a < b & c");
  notifier.flush();
  auto got = service.notifications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "a < b & c");
}

TEST(LibnotifyNotifier, RefusedNotificationIsLoggedAsAWarningOnly) {
  test::FakeSessionServices service({.refuse = true});
  ASSERT_TRUE(service.ready());
  // Declared before the notifier, so it is in place for everything the notifier logs and is
  // destroyed after it.
  log::CaptureSink capture;
  LibnotifyNotifier notifier;
  notifier.notify("Quillbarrow", "x");
  notifier.flush();
  ASSERT_TRUE(capture.contains(log::Level::Warn, "quillbarrow::state", "notification failed"));
  // The assertion above has shown that a failure was logged; this loop looks at its error field,
  // which must carry the service's own reply text.
  for (const auto& r : capture.records())
    if (r.message == "notification failed") {
      ASSERT_TRUE(r.field("error").has_value());
      EXPECT_NE(r.field("error")->find("refused by the fake service"), std::string::npos) << *r.field("error");
    }
}

// No fake is created here, so the failure comes from a missing service, not from a refusal as in
// the test before.
TEST(LibnotifyNotifier, NoServiceOnTheBusIsLoggedAsAWarning) {
  log::CaptureSink capture;
  LibnotifyNotifier notifier;
  notifier.notify("Quillbarrow", "x");
  notifier.flush();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "quillbarrow::state", "notification failed"));
}

TEST(LibnotifyNotifier, BurstArrivesInOrder) {
  test::FakeSessionServices service;
  ASSERT_TRUE(service.ready());
  LibnotifyNotifier notifier;
  // All twenty are sent before the single flush. The titles are alike, so the bodies "0" to "19"
  // alone tell them apart: a lost or doubled one changes the count, a swapped pair fails the
  // comparison by index.
  for (int i = 0; i < 20; ++i) notifier.notify("t", std::to_string(i));
  notifier.flush();
  auto got = service.notifications();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i].body, std::to_string(i));  // in order
}

}  // namespace
}  // namespace quil::desktop::shell
