/*
 * Checks the state behind the desktop program: what a start reads and writes, saving settings, the
 * pending send, the transfer history with its events, the progress throttle and the choice of
 * folders. Tests that need an ordinary running state build a TestApp, act on it and compare
 * snapshots with the files or the recorded events. Those that need a special data folder call
 * use_test_protection and then load_app_state themselves. The tests of places change the
 * environment of the whole process and put it back at their end.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <thread>

#include <glib.h>

#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

using quil::test::read_file;
using quil::test::TempDir;

// The text is in "settings.json" before the state loads, so the test sees how a start deals with
// it.
TestAppOptions with_settings(std::string text) {
  TestAppOptions o;
  o.settings_file = std::move(text);
  return o;
}

// An outgoing transfer with fixed names; a test varies only the id and the size, and the other
// fields keep their defaults.
HistoryEntry entry(std::string id, std::uint64_t size = 10) {
  HistoryEntry e;
  e.id = std::move(id);
  e.direction = TransferDirection::Out;
  e.name = "a.txt";
  e.device_name = "Laptop";
  e.size = size;
  return e;
}

// Defaults live in memory until something is saved, so a missing "settings.json" is a normal
// condition. The session path is known from the start although nothing is there yet.
TEST(AppState, FirstStartWritesTheIdentityOnlyAndUsesTheDefaults) {
  TestApp app;
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "identity.json"));
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "session.json"));
  struct stat st {};
  ASSERT_EQ(::stat(app.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app.state->settings_snapshot(), (Settings{app.downloads(), AcceptPolicy::Always}));
  EXPECT_EQ(app.state->session_path(), app.data_dir() / "session.json");
  EXPECT_TRUE(app.state->history_snapshot().empty());
  EXPECT_TRUE(app.state->pending_send_snapshot().empty());
}

// Two loads over one folder: equal public keys show that the second took the stored identity and
// did not make a new one.
TEST(AppState, TheIdentityIsKeptAcrossStarts) {
  TempDir dir;
  use_test_protection();
  AppStateConfig config;
  config.places = {dir / "data", dir / "dl"};
  auto first = load_app_state(config);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = load_app_state(config);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*first)->identity()->sign_public_key_text(), (*second)->identity()->sign_public_key_text());
}

// An identity that cannot be read stops the start, unlike a bad "settings.json", which merely
// gives the defaults. Making a new one in its place would silently change who this device is.
TEST(AppState, AnUnreadableIdentityFailsTheLoad) {
  TempDir dir;
  use_test_protection();
  dir.write("data/identity.json", R"({"version": 2, "signSecret": "", "encSecret": ""})");
  AppStateConfig config;
  config.places = {dir / "data", dir / "dl"};
  auto loaded = load_app_state(config);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), "protocol error: unsupported identity version 2");
}

// What "settings.json" holds and the settings it gives (defaults: "<downloads>", always).
TEST(AppState, SettingsFileVariants) {
  // The default folder differs with each TestApp's own directory, so it cannot stand in the table;
  // nullopt is turned into the defaults inside the loop.
  struct Case {
    const char* what;
    std::string text;
    std::optional<Settings> expected;  // nullopt: the defaults
  };
  // A file counts as a whole or not at all: with the policy "never", the good "/x/in" beside it is
  // dropped too. Only a missing acceptPolicy is filled in, with always; a missing downloadDir
  // spoils the file. Unknown members are passed over, but a repeated known one is refused even
  // when both values agree.
  const std::vector<Case> cases = {
      {"both members", R"({"downloadDir": "/x/in", "acceptPolicy": "ask"})", Settings{"/x/in", AcceptPolicy::Ask}},
      {"only downloadDir", R"({"downloadDir": "/x/in"})", Settings{"/x/in", AcceptPolicy::Always}},
      {"any order, white space", " \r\n\t{\"acceptPolicy\":\"ownDevices\",\"downloadDir\":\"/y\"}\n ",
       Settings{"/y", AcceptPolicy::OwnDevices}},
      {"extra member", R"({"theme": {"dark": true}, "downloadDir": "/z", "acceptPolicy": "always"})",
       Settings{"/z", AcceptPolicy::Always}},
      {"unknown policy", R"({"downloadDir": "/x/in", "acceptPolicy": "never"})", std::nullopt},
      {"policy in capitals", R"({"downloadDir": "/x/in", "acceptPolicy": "Ask"})", std::nullopt},
      {"policy null", R"({"downloadDir": "/x/in", "acceptPolicy": null})", std::nullopt},
      {"no downloadDir", R"({"acceptPolicy": "ask"})", std::nullopt},
      {"downloadDir not a string", R"({"downloadDir": 5})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"downloadDir\": \"/x/in\"}", std::nullopt},
      {"duplicate key", R"({"downloadDir": "/a", "downloadDir": "/b"})", std::nullopt},
      {"duplicate policy", R"({"downloadDir": "/a", "acceptPolicy": "ask", "acceptPolicy": "ask"})", std::nullopt},
      {"trailing text", R"({"downloadDir": "/x/in"} x)", std::nullopt},
      {"two values", R"({"downloadDir": "/x/in"}{})", std::nullopt},
      {"not JSON", "downloadDir=/x", std::nullopt},
      {"an array", R"(["/x"])", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app(with_settings(c.text));
    const Settings defaults{app.downloads(), AcceptPolicy::Always};
    EXPECT_EQ(app.state->settings_snapshot(), c.expected.value_or(defaults));
    // Reading never writes the file back.
    EXPECT_EQ(read_file(app.data_dir() / "settings.json"), c.text);
  }
}

// A "settings.json" that is no regular file of at most 1 MiB is not read: a link (to
// /dev/zero, say) or a huge file would grow the program without end, a named pipe would hang
// the start before the single-instance listener exists. Such a file gives the defaults.
TEST(AppState, SettingsThatAreNoRegularFileOfAtMostOneMiBGiveTheDefaults) {
  using namespace std::chrono_literals;
  use_test_protection();
  // Differs from the defaults in both members, so the result tells whether the file was read.
  const std::string good = R"({"downloadDir": "/x/in", "acceptPolicy": "ask"})";
  // Spaces after the value leave the JSON valid, so only the size decides: 1048576 bytes are read,
  // 1048577 are not.
  auto padded = [&](std::size_t size) {
    std::string t = good;
    t.resize(size, ' ');
    return t;
  };
  enum class Shape { AtTheLimit, OverTheLimit, LinkToAGoodFile, LinkToDevZero, Fifo };
  // The flag says whether the file's own settings are expected, and not the defaults.
  const std::vector<std::pair<Shape, bool>> cases = {{Shape::AtTheLimit, true},
                                                     {Shape::OverTheLimit, false},
                                                     {Shape::LinkToAGoodFile, false},
                                                     {Shape::LinkToDevZero, false},
                                                     {Shape::Fifo, false}};
  for (const auto& [shape, read] : cases) {
    SCOPED_TRACE(static_cast<int>(shape));
    TempDir dir;
    const auto settings = dir / "data/settings.json";
    std::filesystem::create_directories(dir / "data");
    switch (shape) {
      case Shape::AtTheLimit: dir.write("data/settings.json", padded(1048576)); break;
      case Shape::OverTheLimit: dir.write("data/settings.json", padded(1048577)); break;
      // The target would be accepted as a plain file, so this case fails only if links are
      // followed.
      case Shape::LinkToAGoodFile: std::filesystem::create_symlink(dir.write("good.json", good), settings); break;
      case Shape::LinkToDevZero: std::filesystem::create_symlink("/dev/zero", settings); break;
      case Shape::Fifo: ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); break;
    }
    AppStateConfig config;
    config.places = {dir / "data", dir / "dl"};
    // Loaded on another thread, so that an open that blocks on the pipe shows up as a timeout here
    // and does not hang the whole run.
    auto loading = std::async(std::launch::async, [&] { return load_app_state(config); });
    if (loading.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the load blocked on settings.json";
      // A reader blocked in open goes on once a writer appears, and closing that writer gives it
      // end of file. O_NONBLOCK keeps this open from blocking in turn when nobody is reading.
      const int w = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
      if (w >= 0) ::close(w);
    }
    auto loaded = loading.get();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const Settings expected = read ? Settings{"/x/in", AcceptPolicy::Ask} : Settings{dir / "dl", AcceptPolicy::Always};
    EXPECT_EQ((*loaded)->settings_snapshot(), expected);
  }
}

// The data folder is the user's alone at every start, not only when it is made: one left open
// would let another local user replace "settings.json" and redirect the downloads.
TEST(AppState, TheDataFolderIsNarrowedAtEveryStartAndRefusedWhenSomebodyElseOwnsIt) {
  use_test_protection();
  TempDir dir;
  const auto data = dir / "data";
  AppStateConfig config;
  config.places = {data, dir / "dl"};
  // Uses lstat so that a link would show its own mode, and keeps the set-id and sticky bits.
  // 0xffff for a failed call matches no mode the test expects.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffu;
  };
  // One folder serves all four rounds: it is created in the first, and chmod sets the starting
  // mode each time, whatever the umask. 0710 is open to the group only, and 0700 must stay as it
  // is.
  for (unsigned open_mode : {0777u, 0755u, 0710u, 0700u}) {
    SCOPED_TRACE(open_mode);
    std::filesystem::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), open_mode), 0);
    auto loaded = load_app_state(config);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(mode_of(data), 0700u);
  }

  // Owned by another user: refused as it is, and nothing is read or written in it.
  std::filesystem::remove_all(data);
  // Made anew because the loads above left files in it, and the last check needs an empty folder
  // to show that nothing was written.
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  // Any user id but our own will do, and a group of -1 leaves the group alone. Without root the
  // call fails and only this second half is skipped; the modes above have been checked by then.
  if (::chown(data.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "only root can give a folder away";
  auto refused = load_app_state(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_NE(refused.error().display().find("belongs to another user"), std::string::npos) << refused.error();
  // Still 0755: the owner is checked before the mode is narrowed.
  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(data));
}

// Saving replaces the whole file, so the "theme" member that was there is gone. Quotes are
// escaped, é stays as plain UTF-8, and no newline follows the closing brace.
TEST(AppState, SaveWritesTheExactFourLines) {
  TestApp app(with_settings(R"({"theme": "dark", "downloadDir": "/old"})"));
  ASSERT_TRUE(app.state->save_settings({"/home/é \"q\"", AcceptPolicy::OwnDevices}).ok());
  EXPECT_EQ(read_file(app.data_dir() / "settings.json"),
            "{\n  \"downloadDir\": \"/home/é \\\"q\\\"\",\n  \"acceptPolicy\": \"ownDevices\"\n}");
  EXPECT_EQ(app.state->settings_snapshot(), (Settings{"/home/é \"q\"", AcceptPolicy::OwnDevices}));
  // The new text goes through "settings.tmp", which must not stay behind after a save that worked.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "settings.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((app.data_dir() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was saved is what the next start reads.
  auto again = read_settings_file(read_file(app.data_dir() / "settings.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, app.state->settings_snapshot());
}

// Two failures at different stages, one while the text is made and one while the file is written.
// After both, the file and the held settings must still be those of the first save.
TEST(AppState, SaveFailuresChangeNothing) {
  TestApp app;
  ASSERT_TRUE(app.state->save_settings({"/first", AcceptPolicy::Ask}).ok());
  const std::string before = read_file(app.data_dir() / "settings.json");

  // The byte 0xff occurs in no valid UTF-8 text, so the path cannot be put into JSON.
  auto bad_path = app.state->save_settings({std::string("/bad\xff"), AcceptPolicy::Always});
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().display(), "JSON error: path contains invalid UTF-8 characters");

  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directories(app.data_dir() / "settings.tmp");
  // With something inside, the folder cannot be cleared away by a plain remove either.
  std::filesystem::create_directories(app.data_dir() / "settings.tmp" / "x");
  auto io = app.state->save_settings({"/second", AcceptPolicy::Always});
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);

  EXPECT_EQ(read_file(app.data_dir() / "settings.json"), before);
  EXPECT_EQ(app.state->settings_snapshot(), (Settings{"/first", AcceptPolicy::Ask}));
}

// Which save wins is left open; what counts is that the file and the memory hold the same one. If
// a save wrote the file and set the held value in two separate steps, another could slip between
// them and leave the two apart.
TEST(AppState, ConcurrentSavesLeaveTheFileEqualToTheHeldSettings) {
  TestApp app;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        // Each thread saves a folder of its own, so a mix-up shows: in round 2, thread 7 saves
        // "/dir/2/7" with policy 7 % 3 = 1.
        Settings s{"/dir/" + std::to_string(round) + "/" + std::to_string(i),
                   static_cast<AcceptPolicy>(i % 3)};
        if (!app.state->save_settings(s).ok()) ++failures;
      });
    }
    // All saves must have ended before the file and the snapshot are compared.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto on_disk = read_settings_file(read_file(app.data_dir() / "settings.json"));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, app.state->settings_snapshot());
  }
}

// A snapshot only looks, while taking hands the paths over and empties the list, so the same files
// are not offered twice.
TEST(AppState, PendingSendIsTakenOnce) {
  TestApp app;
  app.state->replace_pending_send({"/a", "/b"});
  EXPECT_EQ(app.state->pending_send_snapshot(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_EQ(app.state->take_pending_send(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_TRUE(app.state->take_pending_send().empty());
  EXPECT_TRUE(app.state->pending_send_snapshot().empty());
}

// The newest entry stands first. Of e0 to e200, 201 in all, the 200 kept run from e200 down to e1,
// and e0 is dropped.
TEST(History, KeepsTheNewest200) {
  TestApp app;
  for (int i = 0; i < 201; ++i) push_history(app.handle, entry("e" + std::to_string(i)));
  auto h = app.state->history_snapshot();
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().id, "e200");
  EXPECT_EQ(h.back().id, "e1");
  // Every push sends its event, the one that pushes e0 out included.
  EXPECT_EQ(app.events->count("history"), 201u);
  // A change to the entry that fell off does nothing.
  app.events->clear();
  mark_entry_active(app.handle, "e0");
  EXPECT_EQ(app.events->count("history"), 0u);
}

// After three pushes the order is c, b, a. The changed b stays at index 1 and does not move to the
// front as a new entry would.
TEST(History, PushingAnExistingIdReplacesItInPlace) {
  TestApp app;
  push_history(app.handle, entry("a"));
  push_history(app.handle, entry("b"));
  push_history(app.handle, entry("c"));
  app.events->clear();
  auto changed = entry("b", 99);
  changed.name = "renamed";
  push_history(app.handle, changed);
  auto h = app.state->history_snapshot();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].id, "c");
  EXPECT_EQ(h[1], changed);
  EXPECT_EQ(h[2].id, "a");
  ASSERT_EQ(app.events->events().size(), 1u);
  // The event carries the one entry that changed, not the whole list.
  EXPECT_EQ(app.events->events()[0], (EmittedEvent{"history", *history_entry_json(changed)}));
}

// Takes one entry through its changes in turn. None of them asks for a certain earlier status:
// here done becomes failed, then done again, then gets the error of a declined transfer.
TEST(History, EntryChanges) {
  TestApp app;
  auto e = entry("x", 5000);
  e.bytes = 1200;
  e.error = "earlier";
  push_history(app.handle, e);
  app.events->clear();

  set_entry_bytes(app.handle, "x", 2500);
  EXPECT_EQ(app.state->history_snapshot()[0].bytes, 2500u);
  mark_entry_active(app.handle, "x");
  EXPECT_EQ(app.state->history_snapshot()[0].status, TransferStatus::Active);
  mark_entry_done(app.handle, "x", TransferMode::Relay);
  auto done = app.state->history_snapshot()[0];
  EXPECT_EQ(done.status, TransferStatus::Done);
  // Finishing raises the count from the last reported 2500 to the full size of 5000.
  EXPECT_EQ(done.bytes, 5000u);
  EXPECT_EQ(done.mode, TransferMode::Relay);
  EXPECT_EQ(done.error, "earlier");  // left as it was

  mark_entry_failed(app.handle, "x", CoreError::protocol("boom"));
  EXPECT_EQ(app.state->history_snapshot()[0].status, TransferStatus::Failed);
  EXPECT_EQ(app.state->history_snapshot()[0].error, "protocol error: boom");

  finish_entry(app.handle, "x", relay::SendOutcome{"t-1", TransferMode::Direct});
  EXPECT_EQ(app.state->history_snapshot()[0].status, TransferStatus::Done);
  EXPECT_EQ(app.state->history_snapshot()[0].mode, TransferMode::Direct);
  // The outcome's "t-1" is not copied into the entry.
  EXPECT_EQ(app.state->history_snapshot()[0].transfer_id, std::nullopt);
  // finish_entry takes a result: a success ends like mark_entry_done, an error puts its text into
  // the entry.
  finish_entry(app.handle, "x", Result<relay::SendOutcome>(CoreError::declined("refused")));
  EXPECT_EQ(app.state->history_snapshot()[0].error, "transfer declined by the recipient (refused)");

  // One "history" per change, each carrying the entry as it stood then.
  auto payloads = app.events->payloads("history");
  // Six changes since the clear: bytes, active, done, failed and two finishes. Index 2 is
  // therefore the done event, still with its relay mode although the entry has changed since.
  ASSERT_EQ(payloads.size(), 6u);
  EXPECT_NE(payloads[2].find(R"("bytes":5000,"status":"done","mode":"relay")"), std::string::npos);
  EXPECT_EQ(payloads.back(), *history_entry_json(app.state->history_snapshot()[0]));

  app.events->clear();
  // An id that is not in the history is passed over: no entry is made and no event goes out.
  set_entry_bytes(app.handle, "nope", 1);
  mark_entry_active(app.handle, "nope");
  mark_entry_done(app.handle, "nope", TransferMode::Direct);
  mark_entry_failed(app.handle, "nope", CoreError::not_logged_in());
  finish_entry(app.handle, "nope", relay::SendOutcome{});
  EXPECT_TRUE(app.events->events().empty());
}

// A change and its event must keep the same order across threads. Were the event sent apart from
// the change, a later one could overtake it, and the front end would be left showing an old count.
TEST(History, ConcurrentChangesReachTheFrontEndInTheOrderTheyWereMade) {
  TestApp app;
  push_history(app.handle, entry("x", 1000000));
  app.events->clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The values do not overlap: thread 0 sets 0 to 299 and thread 7 sets 7000 to 7299, so a
      // stale last event differs from the entry.
      for (int i = 0; i < 300; ++i) set_entry_bytes(app.handle, "x", static_cast<std::uint64_t>(t * 1000 + i));
    });
  for (auto& t : threads) t.join();
  // The last event the front end got shows the entry as it finally stands.
  auto payloads = app.events->payloads("history");
  // 8 threads with 300 changes each: no event is merged or dropped.
  ASSERT_EQ(payloads.size(), 2400u);
  EXPECT_EQ(payloads.back(), *history_entry_json(app.state->history_snapshot()[0]));
}

// The throttle gets its clock from the test, so time moves only where `now` is changed and nothing
// sleeps.
TEST(ProgressThrottle, PassesAtMostEvery250msAndAlwaysTheLast) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle([&] { return now; });
  std::vector<bool> passed;
  // Reports 100 ms apart.
  for (int i = 0; i < 8; ++i) {
    // Calls come at 0, 100, up to 700 ms. The first passes; 100 and 200 are too early, 300 passes;
    // 400 and 500 are too early, 600 passes; 700 waits again.
    passed.push_back(throttle.allow(false));
    now += std::chrono::milliseconds(100);
  }
  EXPECT_EQ(passed, (std::vector<bool>{true, false, false, true, false, false, true, false}));
  // At 800 ms, only 200 after the last pass, the final report still goes through and starts the
  // interval anew. So 249 ms later is refused, though 449 ms have gone by since 600, and 250 ms
  // later passes.
  EXPECT_TRUE(throttle.allow(true));
  now += std::chrono::milliseconds(249);
  EXPECT_FALSE(throttle.allow(false));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(throttle.allow(false));
  now -= std::chrono::seconds(10);  // a clock that went back
  EXPECT_FALSE(throttle.allow(false));
  // The final report does not depend on the clock at all.
  EXPECT_TRUE(throttle.allow(true));
}

TEST(Places, PrivateFallbackIsMadeClosedAndRefusedWhenOpen) {
  TempDir dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied now, because setenv may invalidate what getenv returned. Afterwards `old` only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto made = private_fallback_dir();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, dir / "Quillbarrow");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(made->c_str(), 0777);
  // A fallback folder that is open to others is refused as it stands, whereas load_app_state
  // narrows the data folder and goes on.
  EXPECT_FALSE(private_fallback_dir().ok());
  std::filesystem::remove(*made);
  // The link is made before its target, but the target exists by the time of the check, so the
  // refusal is not for a link that leads nowhere.
  std::filesystem::create_directory_symlink(dir / "elsewhere", *made);
  std::filesystem::create_directories(dir / "elsewhere");
  EXPECT_FALSE(private_fallback_dir().ok());
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// XDG_CONFIG_HOME decides the data folder when it is absolute; otherwise ".config" under HOME
// does.
TEST(Places, UserPlacesFollowXdg) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg/home", 1);
  auto places = user_data_places();
  ASSERT_TRUE(places.ok());
  EXPECT_EQ(places->data_dir, std::filesystem::path("/cfg/home/Quillbarrow"));
  // Only the last part is checked, as the folder above it depends on the user's own settings.
  EXPECT_EQ(places->default_download_dir.filename(), "Quillbarrow");
  // A relative value is not a place by the XDG rules.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  places = user_data_places();
  ASSERT_TRUE(places.ok());
  EXPECT_EQ(places->data_dir, std::filesystem::path(std::getenv("HOME")) / ".config" / "Quillbarrow");
  if (old_config)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// A download folder from the user's XDG folders whose name is no UTF-8 text could never be
// shown or saved: the folder of the other choice (~/Downloads) takes its place.
TEST(Places, AnXdgDownloadFolderThatIsNotUtf8IsNotTaken) {
  TempDir dir;
  // Gives a copy that outlives later setenv calls, and keeps an unset variable apart from an empty
  // one.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto old_config = saved("XDG_CONFIG_HOME");
  const auto old_home = saved("HOME");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // \xe9 is é in Latin-1 and, standing alone, not valid UTF-8. The literal is split before
  // "chargements" because c is a hex digit and would be read as part of the escape.
  const std::string latin1 = (dir / "T\xe9" "l\xe9" "chargements").string();
  const std::string utf8 = (dir / "Téléchargements").string();
  struct Case {
    std::string xdg;
    std::filesystem::path expected;
  };
  for (const auto& c : {Case{utf8, std::filesystem::path(utf8) / "Quillbarrow"},
                        Case{latin1, dir / "home" / "Downloads" / "Quillbarrow"}}) {
    SCOPED_TRACE(c.xdg);
    dir.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + c.xdg + "\"\n");
    // GLib keeps the folders it has read; without this the second round would still see the first
    // one's.
    g_reload_user_special_dirs_cache();
    // Makes sure that GLib passes the bytes on unchanged, so that the choice tested below is made
    // by user_data_places.
    ASSERT_EQ(std::string(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)), c.xdg);
    auto places = user_data_places();
    ASSERT_TRUE(places.ok()) << places.error();
    EXPECT_EQ(places->default_download_dir, c.expected);
  }
  // Given one anyway, the state takes the other choice too.
  AppStateConfig config;
  // Here the bad folder does not come from user_data_places, so load_app_state has to notice it by
  // itself.
  config.places = {dir / "data", std::filesystem::path(latin1) / "Quillbarrow"};
  use_test_protection();
  auto state = load_app_state(config);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)->settings_snapshot().download_dir, dir / "home" / "Downloads" / "Quillbarrow");

  // A variable that was unset before is removed again, not left empty.
  for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", old_config}, std::pair{"HOME", old_home}}) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // GLib would otherwise go on giving the folder inside the temporary directory to later tests in
  // this process.
  g_reload_user_special_dirs_cache();
}

}  // namespace
}  // namespace quil::desktop::test
