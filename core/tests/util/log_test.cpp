#include "util/log.hpp"

#include <gtest/gtest.h>

namespace quil::log {
namespace {

struct FilterCase {
  const char* quil_log;  // nullptr: unset
  const char* target;
  Level level;
  bool emitted;
};

TEST(LogFilter, DirectivesDecideWhatIsWritten) {
  const FilterCase cases[] = {
      // Default: warnings everywhere, errors only for the mDNS component.
      {nullptr, "quil_core::client", Level::Warn, true},
      {nullptr, "quil_core::client", Level::Info, false},
      {nullptr, "quillbarrow::state", Level::Error, true},
      {nullptr, "quil_core::discovery", Level::Warn, false},
      {nullptr, "quil_core::discovery", Level::Error, true},
      {nullptr, "quil_core::discovery::avahi", Level::Warn, false},
      // A single level applies to every target, the mDNS component included.
      {"debug", "quil_core::discovery", Level::Debug, true},
      {"debug", "quil_core::client", Level::Trace, false},
      {"DEBUG", "quil_core::client", Level::Debug, true},
      // target=level; the most specific directive wins; a prefix must end at "::".
      {"warn,quil_core::client=trace", "quil_core::client", Level::Trace, true},
      {"warn,quil_core::client=trace", "quil_core::clients", Level::Info, false},
      {"warn,quil_core=info,quil_core::relay=error", "quil_core::relay", Level::Warn, false},
      {"warn,quil_core=info,quil_core::relay=error", "quil_core::api", Level::Info, true},
      {"quillbarrow=info", "quil_core::client", Level::Error, false},
      {"quillbarrow=info", "quillbarrow::update", Level::Info, true},
      {"off", "quil_core::client", Level::Error, false},
      // Not a valid filter: the default applies.
      {"loud", "quil_core::client", Level::Warn, true},
      {"quil_core::client=loud", "quil_core::client", Level::Info, false},
      {"a=b=c", "quil_core::discovery", Level::Warn, false},
      {"", "quil_core::client", Level::Warn, true},
      {",,", "quil_core::client", Level::Info, false},
  };
  for (const auto& c : cases) {
    Filter f = Filter::from_env_value(c.quil_log);
    EXPECT_EQ(f.allows(c.target, c.level), c.emitted)
        << "QUIL_LOG=" << (c.quil_log ? c.quil_log : "(unset)") << " target=" << c.target
        << " level=" << level_name(c.level);
  }
}

TEST(LogColour, NoColorTurnsItOffOnlyWhenNotEmpty) {
  EXPECT_TRUE(color_from_env_value(nullptr));
  EXPECT_TRUE(color_from_env_value(""));
  EXPECT_FALSE(color_from_env_value("1"));
}

TEST(LogCapture, RecordsCarryTargetMessageAndFields) {
  set_filter(Filter());
  CaptureSink cap;
  warn("quil_core::client", "direct transfer unavailable, using relay", {{"error", "boom"}, {"device", "d1"}});
  info("quil_core::client", "filtered out");
  error("quil_core::discovery", "mdns failed");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].field("error"), "boom");
  EXPECT_EQ(recs[0].field("device"), "d1");
  EXPECT_FALSE(recs[0].field("token").has_value());
  EXPECT_TRUE(cap.contains(Level::Error, "quil_core::discovery", "mdns failed"));
}

}  // namespace
}  // namespace quil::log
