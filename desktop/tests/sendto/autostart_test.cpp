#include "sendto/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::sendto {
namespace {

namespace fs = std::filesystem;
using quil::desktop::test::entry_value;
using quil::desktop::test::exec_argv;
using quil::desktop::test::launch_entry;
using quil::desktop::test::wait_for_record;
using quil::desktop::test::write_stand_in;

TEST(Autostart, EntryStartsTheProgramMinimizedWhateverItsPathHolds) {
  // Names with characters that an Exec line or a shell could treat specially: blanks, quotes,
  // percent signs, dollars, backquotes, backslashes and a tab, plus one whose last part looks like
  // the option itself.
  const std::vector<std::string> programs = {
      "quillbarrow",
      "dossier avec blancs/quill barrow",
      "it's \"quoted\"/q",
      "100% $HOME ${X} `id` $(id)/q",
      "back\\slash\\/q",
      "-dash/--minimized",
      "tab\there/q",
  };
  for (const auto& rel : programs) {
    SCOPED_TRACE(rel);
    quil::test::TempDir tmp;
    const fs::path program = tmp / ("bin/" + rel);
    const fs::path record = tmp / "record";
    write_stand_in(program, record);
    // The test does not make this folder, so set_enabled has to cope with its absence.
    const fs::path entry = tmp / "config/autostart" / std::string(kAutostartFile);
    XdgAutostart autostart(entry, [program] { return std::optional<fs::path>(program); });

    EXPECT_FALSE(autostart.is_enabled());
    ASSERT_TRUE(autostart.set_enabled(true));
    EXPECT_TRUE(autostart.is_enabled());
    EXPECT_EQ(entry_value(entry, "Type"), "Application");
    std::vector<std::string> words{program.string(), "--minimized"};
    // A path with a percent sign is expected behind "/usr/bin/env --", which makes it an argument
    // instead of the command word. The whole path is searched, as the temporary folder's name is
    // part of it.
    if (program.string().find('%') != std::string::npos)
      words.insert(words.begin(), {"/usr/bin/env", "--"});
    EXPECT_EQ(exec_argv(entry), words);
    ASSERT_TRUE(launch_entry(entry, {}));
    // The env prefix must be gone by now: the program sees only its own path and the option.
    EXPECT_EQ(wait_for_record(record), (std::vector<std::string>{program.string(), "--minimized"}));

    // Asking again while enabled writes it again and stays enabled.
    ASSERT_TRUE(autostart.set_enabled(true));
    EXPECT_TRUE(autostart.is_enabled());
    ASSERT_TRUE(autostart.set_enabled(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_TRUE(autostart.set_enabled(false));  // already off: still no failure
  }
}

TEST(Autostart, ReadBackHonoursEntriesSwitchedOffAndRefusalsAreReported) {
  quil::test::TempDir tmp;
  const fs::path entry = tmp / "autostart" / std::string(kAutostartFile);
  XdgAutostart autostart(entry, [] { return std::optional<fs::path>("/usr/bin/true"); });
  struct Case {
    const char* text;
    bool enabled;
  };
  // Either switch-off key is enough to read as disabled, even with a valid Exec. A file that
  // cannot be parsed counts as disabled too.
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nType=Application\nExec=true\n", true},
      {"[Desktop Entry]\nType=Application\nExec=true\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=true\nX-GNOME-Autostart-enabled=false\n", false},
      {"not a key file\x01\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tmp.write("autostart/" + std::string(kAutostartFile), c.text);
    EXPECT_EQ(autostart.is_enabled(), c.enabled);
  }

  // A folder that cannot be written: the failure's text is what the page is shown.
  fs::remove(entry);
  ::chmod((tmp / "autostart").c_str(), 0500);
  // Root ignores the folder's 0500 mode and would succeed in writing, so the refusal can be
  // checked only for other users.
  if (::geteuid() != 0) {
    auto refused = autostart.set_enabled(true);
    ASSERT_FALSE(refused);
    // The first letter is left out so that either capitalisation matches.
    EXPECT_NE(refused.error().display().find("ermission denied"), std::string::npos)
        << refused.error().display();
    // The refused attempt must not leave an entry that reads as enabled.
    EXPECT_FALSE(autostart.is_enabled());
  }
  ::chmod((tmp / "autostart").c_str(), 0700);
}

}  // namespace
}  // namespace quil::desktop::sendto
