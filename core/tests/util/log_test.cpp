#include "util/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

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

TEST(LogEscape, ControlCharactersCannotForgeALine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, é and 日本", "plain text, é and 日本"},
      {"a\nWARN quil_core::client: forged", "a\\nWARN quil_core::client: forged"},
      {"cr\r tab\t bell\x07 esc\x1b[31m del\x7f", "cr\\r tab\\t bell\\x07 esc\\x1b[31m del\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"c1 \xc2\x9b" "31m and \xc2\x85", "c1 \\u{9b}31m and \\u{85}"},
      {"lone \x9b and cut \xe6\x97", "lone \\x9b and cut \\xe6\\x97"},
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out);
}

// What reaches stderr: one line per record, whatever the values hold.
TEST(LogEscape, EveryValueIsEscapedInTheWrittenLine) {
  set_filter(Filter());
  set_color(false);
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(::fileno(stderr));
  ::dup2(::fileno(tmp), ::fileno(stderr));
  {
    CaptureSink cap;
    warn("quil_core::client", "message\nwith a break",
         {{"error", "boom\n2026-01-01T00:00:00Z ERROR quil_core::relay: forged\x1b[2J"}, {"k\r", "v"}});
    ASSERT_EQ(cap.records().size(), 1u);
    // The captured record keeps the raw value.
    EXPECT_EQ(cap.records()[0].field("error"), "boom\n2026-01-01T00:00:00Z ERROR quil_core::relay: forged\x1b[2J");
  }
  std::fflush(stderr);
  ::dup2(saved, ::fileno(stderr));
  ::close(saved);
  std::rewind(tmp);
  std::string written;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) written.append(buf, n);
  std::fclose(tmp);
  set_color(true);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
  EXPECT_EQ(written.find('\r'), std::string::npos) << written;
  EXPECT_NE(written.find("message\\nwith a break"), std::string::npos) << written;
  EXPECT_NE(written.find("error=boom\\n2026-01-01T00:00:00Z ERROR quil_core::relay: forged\\x1b[2J"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(" k\\r=v"), std::string::npos) << written;
}

}  // namespace
}  // namespace quil::log
