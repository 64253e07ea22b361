// The real program, as a user starts it: under xvfb-run and dbus-run-session, in a private
// network namespace (so its QUIC port and mDNS stay on this machine), against the test
// server, with the fake notification service and tray host of this process on the bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_session_services.hpp"
#include "x11_close.hpp"
#include "x11_tray.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "records/auth.hpp"
#include "server/test_server.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::shell {
namespace {

using namespace std::chrono_literals;
using quil::test::TempDir;
using quil::test::TestServer;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The X window ids of shown windows titled exactly "Quillbarrow".
std::vector<std::string> visible_windows() {
  std::istringstream in(run_capture("xdotool search --onlyvisible --name '^Quillbarrow$' 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// One user's desktop: a home with its configuration and runtime folders.
struct UserDirs {
  TempDir tmp;
  std::filesystem::path config() const { return tmp / "config"; }
  std::filesystem::path runtime() const { return tmp / "runtime"; }
  std::filesystem::path data() const { return config() / "Quillbarrow"; }
  UserDirs() {
    std::filesystem::create_directories(tmp / "config" / "Quillbarrow");
    std::filesystem::create_directories(tmp / "runtime");
    std::filesystem::create_directories(tmp / "home" / "Downloads");
    std::filesystem::permissions(tmp / "runtime", std::filesystem::perms::owner_all);
  }
};

class Program {
 public:
  Program(const UserDirs& dirs, std::vector<std::string> args, std::string quil_log,
          std::filesystem::path cwd = "/", std::string name = "run")
      : log_path_(dirs.tmp / (name + ".log")) {
    // The shared machine's Xvfb now and then refuses a connection (about one start in a
    // hundred): such a start is made again, any other outcome stands.
    for (int attempt = 0; attempt < 3; ++attempt) {
      spawn(dirs, args, quil_log, cwd);
      eventually([&] { return log_has("display open") || !running(); }, 3s);
      if (running() || !log_has("cannot open the display")) break;
      std::fprintf(stderr, "the display refused the program; starting it again\n");
      status_.reset();
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() { return !wait(0ms).has_value(); }

  std::string log() const { return quil::test::read_file(log_path_); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return log_has(text); }, limit);
  }
  pid_t pid() const { return pid_; }

 private:
  void spawn(const UserDirs& dirs, const std::vector<std::string>& args, const std::string& quil_log,
             const std::filesystem::path& cwd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (dirs.tmp / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dirs.config().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dirs.runtime().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (dirs.tmp / "home" / ".local" / "share").c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("QUIL_LOG", quil_log.c_str(), 1);
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      // A GTK or GLib critical ends the program: none may come back unnoticed.
      ::setenv("G_DEBUG", "fatal-criticals", 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(120);
      FILE* out = std::fopen(log_path_.c_str(), "w");
      if (out == nullptr) ::_exit(121);
      ::dup2(::fileno(out), 1);
      std::vector<std::string> all = {QUILLBARROW_EXE};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QUILLBARROW_EXE, argv.data());
      ::_exit(122);
    }
  }

  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

constexpr const char* kTraceLog = "warn,quillbarrow::shell=info,quillbarrow::commands=debug";

// The page answered get_state: the router's own line for its answer.
bool page_answered_get_state(const Program& p) {
  return p.log_has("quillbarrow::commands: command answered command=get_state");
}

// Quits through the tray menu, the way the panel does it: item `index` is the program's
// (items of programs that ended stay in the fake host's list).
void quit_through_tray(test::FakeSessionServices& services, Program& p, std::size_t index = 0) {
  ASSERT_TRUE(eventually([&] { return services.tray_items().size() > index; })) << p.log();
  auto item = services.tray_items()[index];
  // The menu is exported just after the item registers.
  ASSERT_TRUE(eventually([&] { return services.click_tray_menu(item, "Quitter"); }, 10s)) << p.log();
  auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running after Quitter";
  EXPECT_EQ(*status, 0) << p.log();
}

// A signed-in device of an account on the test server, and a second device to send to.
struct Account {
  std::string user_id;
  TestServer::Tokens self;
  std::string other_device;
};

// Seeds the account with this device and another one, both with real keys; writes this
// device's "identity.json" (plain: the program protects it on first load) and "session.json".
Account sign_in(TestServer& server, const UserDirs& dirs) {
  Account a;
  a.user_id = server.add_account("me@example.com", "secret-pass", "Moi");
  crypto::DeviceIdentity self_id(crypto::Secret32::random(), crypto::Secret32::random());
  crypto::DeviceIdentity other_id(crypto::Secret32::random(), crypto::Secret32::random());
  TestServer::DeviceSeed self;
  self.user_id = a.user_id;
  self.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  self.name = "Ce PC";
  self.platform = "linux";
  self.sign_public_key = self_id.sign_public_key_text();
  self.enc_public_key = self_id.enc_public_key_text();
  a.self = server.add_device(self);
  TestServer::DeviceSeed other;
  other.user_id = a.user_id;
  other.id = "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d";
  other.name = "Portable";
  other.sign_public_key = other_id.sign_public_key_text();
  other.enc_public_key = other_id.enc_public_key_text();
  a.other_device = server.add_device(other).device_id;
  std::ofstream(dirs.data() / "identity.json")
      << "{\"version\": 1, \"signSecret\": \""
      << crypto::base64url_encode(std::span(self_id.sign_seed().data(), 32)) << "\", \"encSecret\": \""
      << crypto::base64url_encode(std::span(self_id.enc_secret().data(), 32)) << "\"}";
  Session s{server.url(), a.user_id, a.self.device_id, a.self.access_token, a.self.refresh_token,
            static_cast<std::uint64_t>(std::time(nullptr)) + 3600};
  auto text = write_session_file(s);
  EXPECT_TRUE(text.ok());
  std::ofstream(dirs.data() / "session.json") << *text;
  return a;
}

std::string notifications_text(test::FakeSessionServices& services) {
  std::string out = "\nnotifications:";
  for (const auto& n : services.notifications()) out += "\n  " + n.summary + " / " + n.body;
  return out;
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  }
};

TEST_F(ProgramRun, WithoutSessionShowsTheSignInPage) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  Program p(dirs, {}, kTraceLog);
  ASSERT_TRUE(eventually([&] { return page_answered_get_state(p); }, 40s)) << p.log();
  ASSERT_TRUE(eventually([&] { return !visible_windows().empty(); })) << "the window was not shown";

  // What the user sees: let the page draw, then take the window's picture.
  std::this_thread::sleep_for(1500ms);
  auto shot = dirs.tmp / "signin.png";
  std::string id = visible_windows().front();
  ASSERT_EQ(std::system(("import -window " + id + " " + shot.string() + " 2>/dev/null").c_str()), 0);
  std::string colours = run_capture("convert " + shot.string() + " -format '%k' info:");
  std::string spread =
      run_capture("convert " + shot.string() + " -colorspace gray -format '%[fx:standard_deviation]' info:");
  EXPECT_GT(std::stoi(colours), 20) << "a nearly uniform picture: " << colours;
  EXPECT_GT(std::stod(spread), 0.02) << spread;
  // The sign-in button, in the page's accent colour, takes about 2 % of the window.
  std::string accent = run_capture("convert " + shot.string() +
                                   " -alpha off -fuzz 10% -fill black -opaque '#2563eb' -fill white +opaque black"
                                   " -colorspace gray -format '%[fx:1-mean]' info:");
  EXPECT_GT(std::stod(accent), 0.005) << "no accent-coloured button drawn: " << accent;
  if (const char* keep = std::getenv("QUIL_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::filesystem::path(keep) / "signin.png",
                               std::filesystem::copy_options::overwrite_existing);
  // The page's first call comes once the loop runs.
  std::string log = p.log();
  EXPECT_GT(log.find("command answered command=get_state"), log.find("quillbarrow::shell: running"));
  quit_through_tray(services, p);
}

TEST_F(ProgramRun, StartsInOrderHidesOnCloseAndQuitterEndsIt) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  Program p(dirs, {}, kTraceLog);
  ASSERT_TRUE(eventually([&] { return !visible_windows().empty(); }, 40s)) << "the window was not shown\n" << p.log();
  std::string id = visible_windows().front();

  // One tray item, titled, with the two entries in order.
  ASSERT_TRUE(services.wait_for_tray_item(20s));
  auto item = services.tray_items().back();
  EXPECT_EQ(services.tray_property(item, "Title"), "Quillbarrow");
  ASSERT_TRUE(eventually([&] { return services.tray_menu_labels(item).size() == 2; }, 10s));
  EXPECT_EQ(services.tray_menu_labels(item), (std::vector<std::string>{"Ouvrir Quillbarrow", "Quitter"}));

  // Closing the window (the request a window manager sends for the close button) hides it;
  // the program runs on, and "Ouvrir Quillbarrow" brings the same window back.
  ASSERT_TRUE(test::ask_to_close(id));
  ASSERT_TRUE(eventually([] { return visible_windows().empty(); })) << "the window did not hide";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(eventually([&] { return services.click_tray_menu(item, "Ouvrir Quillbarrow"); }, 10s));
  ASSERT_TRUE(eventually([&] { return visible_windows() == std::vector<std::string>{id}; })) << "not shown again";
  quit_through_tray(services, p);

  // The order of one run, read from its own log: the single instance before GTK and the
  // context, the runtime before the window, set-up in its order, the runtime after the window.
  std::vector<std::string> steps = {"logging ready",       "command line parsed", "single instance claimed",
                                    "context built",       "runtime started",     "window created",
                                    "state loaded",        "update check started", "tray created",
                                    "launch task started", "running",             "main loop ended",
                                    "runtime stopped"};
  std::string log = p.log();
  std::size_t at = 0;
  for (const auto& s : steps) {
    auto pos = log.find("quillbarrow::shell: " + s, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << s << "\n" << log;
    at = pos;
  }
}

TEST_F(ProgramRun, MinimizedWithSessionStaysHiddenWithTheReceiverRunning) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  TestServer server;
  UserDirs dirs;
  auto account = sign_in(server, dirs);
  Program p(dirs, {"--minimized"}, kTraceLog);
  ASSERT_TRUE(server.wait_for_sockets(account.self.device_id, 1, 30s)) << p.log();
  ASSERT_TRUE(services.wait_for_tray_item(20s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visible_windows().empty()) << "the window opened";
  EXPECT_TRUE(p.running());

  // A plain second start brings the running window up, and ends at once.
  Program again(dirs, {}, kTraceLog, "/", "again");
  auto status = again.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << again.log();
  EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; })) << p.log();
  quit_through_tray(services, p);
}

TEST_F(ProgramRun, SecondStartSendsTheRelativePathFromItsOwnFolder) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  TestServer server;
  UserDirs dirs;
  auto account = sign_in(server, dirs);
  Program first(dirs, {"--minimized"}, kTraceLog, "/", "first");
  ASSERT_TRUE(server.wait_for_sockets(account.self.device_id, 1, 30s)) << first.log();

  // The file exists only below the second start's working directory.
  std::filesystem::create_directories(dirs.tmp / "work" / "docs");
  std::ofstream(dirs.tmp / "work" / "docs" / "rapport.txt") << "contenu du rapport";
  Program second(dirs, {"send", "--device", account.other_device, "docs/rapport.txt"}, kTraceLog, dirs.tmp / "work",
                 "second");
  auto status = second.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << second.log();
  EXPECT_TRUE(second.log_has("forwarded to the running copy")) << second.log();
  EXPECT_FALSE(second.log_has("window created"));
  EXPECT_FALSE(second.log_has("tray created"));

  // The first instance offers the file to the other device through the server.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : server.requests())
      if (r.method == "POST" && r.path == "/v1/transfers" && r.body.find(account.other_device) != std::string::npos)
        return true;
    return false;
  })) << first.log() << notifications_text(services);
  EXPECT_TRUE(first.log_has("second start received"));
  EXPECT_TRUE(visible_windows().empty()) << "a send to a named device opens no window";
  ASSERT_TRUE(services.wait_for_tray_item(20s)) << first.log();
  EXPECT_EQ(services.tray_items().size(), 1u) << "the second start made a tray icon of its own";
  quit_through_tray(services, first);
}

// A left click on a StatusNotifier panel is the panel calling Activate: it brings the hidden
// window up, as a left click on the classic tray icon does.
TEST_F(ProgramRun, ActivateOnTheTrayIconShowsTheWindow) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  TestServer server;
  UserDirs dirs;
  auto account = sign_in(server, dirs);
  Program p(dirs, {"--minimized"}, kTraceLog);
  ASSERT_TRUE(server.wait_for_sockets(account.self.device_id, 1, 30s)) << p.log();
  ASSERT_TRUE(services.wait_for_tray_item(20s)) << p.log();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(visible_windows().empty()) << "the window opened";
  auto item = services.tray_items().back();
  EXPECT_TRUE(services.call_tray_item(item, "Activate", g_variant_new("(ii)", 40, 10)));
  EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; })) << "Activate did not show the window\n"
                                                                          << p.log();
  quit_through_tray(services, p);
}

// The tray item of the process `pid`, once it registered.
std::optional<test::TrayItem> item_of(test::FakeSessionServices& services, int pid) {
  for (const auto& item : services.tray_items())
    if (services.tray_item_pid(item) == pid) return item;
  return std::nullopt;
}

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Starts of the real program, several at once so that they load the machine and the session
// bus together: each one's icon registers with the watcher, and its "Quitter" ends it with
// status 0. QUIL_TRAY_STARTS and QUIL_TRAY_AT_ONCE make the run longer (the suite's is short).
TEST_F(ProgramRun, EveryStartUnderLoadRegistersItsTrayIcon) {
  test::FakeSessionServices services({.notifications = false, .tray_host = true});
  ASSERT_TRUE(services.ready());
  const int starts = env_count("QUIL_TRAY_STARTS", 6);
  const int at_once = env_count("QUIL_TRAY_AT_ONCE", 3);
  int registered = 0;
  for (int done = 0; done < starts;) {
    int n = std::min(at_once, starts - done);
    std::vector<std::unique_ptr<UserDirs>> dirs;
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < n; ++i) {
      dirs.push_back(std::make_unique<UserDirs>());
      programs.push_back(std::make_unique<Program>(*dirs.back(), std::vector<std::string>{"--minimized"}, kTraceLog,
                                                   "/", "start"));
    }
    // Every copy of the round runs until all of them have their icon.
    std::vector<test::TrayItem> items;
    for (auto& p : programs) {
      std::optional<test::TrayItem> item;
      ASSERT_TRUE(eventually([&] { return (item = item_of(services, p->pid())).has_value(); }, 30s))
          << "start " << done + items.size() + 1 << ": no tray icon registered\n"
          << p->log();
      items.push_back(*item);
      ++registered;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
      ASSERT_TRUE(eventually([&] { return services.click_tray_menu(items[i], "Quitter"); }, 10s))
          << programs[i]->log();
    for (auto& p : programs) {
      auto status = p->wait(20s);
      ASSERT_TRUE(status.has_value()) << "still running after Quitter\n" << p->log();
      EXPECT_EQ(*status, 0) << p->log();
    }
    done += n;
  }
  EXPECT_EQ(registered, starts);
}

TEST_F(ProgramRun, ASecondStartDuringTheFirstCopysSetUpEndsAtOnceAndIsCarriedOutOnce) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  Program first(dirs, {}, kTraceLog, "/", "first");
  // As soon as the first copy holds the socket, well before its window, page and tray exist.
  ASSERT_TRUE(first.wait_for_log("quillbarrow::shell: single instance claimed")) << first.log();
  Program second(dirs, {"--test-notification"}, kTraceLog, "/", "second");
  auto status = second.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << second.log();
  ASSERT_TRUE(first.wait_for_log("quillbarrow::shell: running")) << first.log();
  ASSERT_TRUE(services.wait_for_notifications(1, 30s)) << first.log();
  std::this_thread::sleep_for(4s);  // longer than a second start used to wait before sending again
  EXPECT_EQ(services.notifications().size(), 1u) << notifications_text(services);
  const std::string log = first.log();
  std::size_t received = 0;
  for (auto at = log.find("second start received"); at != std::string::npos;
       at = log.find("second start received", at + 1))
    ++received;
  EXPECT_EQ(received, 1u) << log;
  EXPECT_GT(log.find("second start received"), log.find("quillbarrow::shell: running"));
  quit_through_tray(services, first);
}

// A panel with only the classic system tray (no StatusNotifier watcher on the bus): the icon
// docks there once, and the start that shows the window raises no GTK critical (fatal here).
TEST_F(ProgramRun, InAClassicSystemTrayTheIconDocksOnceWithoutACritical) {
  test::FakeSessionServices services({.tray_host = false});
  ASSERT_TRUE(services.ready());
  test::ClassicTray tray;
  ASSERT_TRUE(tray.ready()) << "the tray selection is taken";
  UserDirs dirs;
  Program p(dirs, {}, kTraceLog);
  ASSERT_TRUE(eventually([&] { return !visible_windows().empty(); }, 40s)) << "the window was not shown\n" << p.log();
  ASSERT_TRUE(eventually([&] { return tray.docked() >= 1; })) << "no icon docked\n" << p.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(p.running()) << "the program ended\n" << p.log();
  EXPECT_EQ(tray.docked(), 1) << "the icon was made again after it docked";
  EXPECT_TRUE(p.log_has("tray icon in the system tray")) << p.log();
}

TEST_F(ProgramRun, TestNotificationReachesTheNotificationService) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  Program p(dirs, {"--test-notification"}, kTraceLog);
  ASSERT_TRUE(services.wait_for_notifications(1, 30s)) << p.log();
  auto n = services.notifications().front();
  EXPECT_EQ(n.summary, "Quillbarrow");
  EXPECT_EQ(n.body, "Les notifications fonctionnent.");
  EXPECT_EQ(n.app_name, "Quillbarrow");
  EXPECT_EQ(n.desktop_entry, "fr.vemo.quillbarrow");
  quit_through_tray(services, p);
}

TEST_F(ProgramRun, InvalidQuilLogFallsBackToTheDefaultFilterSilently) {
  // No notification service: the test notification fails, which the default filter shows
  // as a warning, while the info lines of start-up stay out.
  test::FakeSessionServices services({.notifications = false, .tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  Program p(dirs, {"--test-notification"}, "this is=not a filter");
  ASSERT_TRUE(p.wait_for_log("notification failed")) << p.log();
  quit_through_tray(services, p);
  std::string log = p.log();
  EXPECT_NE(log.find("WARN quillbarrow::state: notification failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(" INFO "), std::string::npos) << log;
  EXPECT_EQ(log.find("filter"), std::string::npos) << "the rejected value was reported: " << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "NO_COLOR=1 leaves colour out";
}

TEST_F(ProgramRun, AStaleSocketOfACrashedRunDoesNotStopTheNextStart) {
  test::FakeSessionServices services({.tray_host = true});
  ASSERT_TRUE(services.ready());
  UserDirs dirs;
  {
    Program crashed(dirs, {"--minimized"}, kTraceLog, "/", "crashed");
    ASSERT_TRUE(crashed.wait_for_log("quillbarrow::shell: running")) << crashed.log();
    ASSERT_TRUE(services.wait_for_tray_item(20s));  // so the next run's item is the second
    ::kill(crashed.pid(), SIGKILL);
    crashed.wait();
  }
  ASSERT_TRUE(std::filesystem::exists(
      std::filesystem::symlink_status(dirs.runtime() / "fr.vemo.quillbarrow" / "instance.sock")));
  Program next(dirs, {"--minimized"}, kTraceLog, "/", "next");
  ASSERT_TRUE(next.wait_for_log("quillbarrow::shell: running")) << next.log();
  EXPECT_TRUE(next.running());
  quit_through_tray(services, next, 1);
}

}  // namespace
}  // namespace quil::desktop::shell
