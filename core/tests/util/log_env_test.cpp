// The process filter installed from the environment: QUIL_LOG as the process sees it decides
// which records are written and captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.hpp"

namespace quil::log {
namespace {

class EnvLog : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("QUIL_LOG");
    set_filter(Filter());
  }
};

TEST_F(EnvLog, QuilLogFromTheEnvironmentDecidesWhatIsEmitted) {
  struct Case {
    const char* quil_log;  // nullptr: unset
    const char* target;
    Level level;
    bool emitted;
  };
  const Case cases[] = {
      {nullptr, "quil_core::client", Level::Warn, true},
      {nullptr, "quil_core::client", Level::Info, false},
      {nullptr, "quil_core::discovery", Level::Warn, false},
      {"debug", "quil_core::discovery", Level::Debug, true},
      {"warn,quil_core::relay=trace", "quil_core::relay", Level::Trace, true},
      {"warn,quil_core::relay=trace", "quil_core::api", Level::Info, false},
      {"off", "quil_core::client", Level::Error, false},
      {"not a filter", "quil_core::client", Level::Warn, true},
      {"not a filter", "quil_core::client", Level::Info, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QUIL_LOG=") + (c.quil_log ? c.quil_log : "(unset)") + " " + c.target);
    // Start from the opposite of what is expected so a filter left in place cannot pass.
    set_filter(*Filter::parse(c.emitted ? "off" : "trace"));
    if (c.quil_log) {
      ASSERT_EQ(::setenv("QUIL_LOG", c.quil_log, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("QUIL_LOG"), 0);
    }
    init_from_env();
    EXPECT_EQ(enabled(c.level, c.target), c.emitted);
    CaptureSink cap;
    write(c.level, c.target, "probe");
    EXPECT_EQ(cap.contains(c.level, c.target, "probe"), c.emitted);
  }
}

TEST_F(EnvLog, LinesGoToTheChosenStream) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  set_output(out);
  set_color(false);
  write(Level::Error, "quillbarrow::shell", "to the chosen stream", {{"k", "v"}});
  set_output(nullptr);  // back to stderr
  set_color(true);
  std::rewind(out);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  std::string line(buf, n);
  EXPECT_NE(line.find("ERROR quillbarrow::shell: to the chosen stream k=v\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace quil::log
