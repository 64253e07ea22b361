// "Afficher" on a desktop that has no session bus: each case runs in a child process made
// before this process ever touches GLib, with its own environment (no bus address, no
// runtime folder's bus, no display to start one on) and XDG settings with or without a
// default handler for folders (a recording stand-in program).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "sendto/opener.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::sendto {
namespace {

namespace fs = std::filesystem;
using quil::desktop::test::wait_for_record;
using quil::desktop::test::write_stand_in;

TEST(OpenerWithoutSessionBus, RevealFailsAtOnceWithTheSystemsTextOnlyWhenNothingCanBeAsked) {
  struct Case {
    const char* what;
    bool folder_handler;
  };
  for (const Case& c : {Case{"no bus and no application for folders", false},
                        Case{"no bus, but an application opens folders", true}}) {
    SCOPED_TRACE(c.what);
    quil::test::TempDir tmp;
    const fs::path handler = tmp / "bin/handler";
    const fs::path record = tmp / "record";
    write_stand_in(handler, record);
    fs::create_directories(tmp / "data/applications");
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "runtime");
    fs::create_directories(tmp / "dossier");
    tmp.write("dossier/fichier.txt", "x");
    if (c.folder_handler) {
      tmp.write("data/applications/quil-test-handler.desktop",
                "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                    " %u\nMimeType=inode/directory;\n");
      tmp.write("config/mimeapps.list", "[Default Applications]\ninode/directory=quil-test-handler.desktop\n");
    }
    const fs::path answer = tmp / "answer";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("XDG_RUNTIME_DIR", (tmp / "runtime").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
      ::setenv("XDG_DATA_DIRS", (tmp / "sysdata").c_str(), 1);
      ::setenv("XDG_CONFIG_DIRS", (tmp / "sysconfig").c_str(), 1);
      GioOpener opener;
      auto done = opener.reveal(tmp / "dossier/fichier.txt");
      std::ofstream(answer) << (done ? std::string("ok") : "failed: " + done.error().display());
      // The helper thread opens the folder meanwhile; it needs the process a little longer.
      wait_for_record(record, std::chrono::seconds(c.folder_handler ? 10 : 0));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string said = quil::test::read_file(answer);
    if (!c.folder_handler) {
      // GIO's own words for the missing handler, then for the missing bus.
      EXPECT_EQ(said.rfind("failed: ", 0), 0u) << said;
      EXPECT_NE(said.find("D-Bus"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    EXPECT_EQ(said, "ok");
    auto args = wait_for_record(record);
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[1], (tmp / "dossier").string());  // the folder, never the item
  }
}

}  // namespace
}  // namespace quil::desktop::sendto
