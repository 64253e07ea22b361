// The commands that stay on this machine: the five the router runs itself, the choosers, the
// settings and the state snapshot, through the real router with the recording facilities.
#include <cstdlib>
#include <future>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"
#include "update/pending_update.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using test::file_text;
using nlohmann::json;
using quil::test::TestServer;
using namespace std::chrono_literals;

std::string link(const std::string& url) { return json{{"url", url}}.dump(); }

// A fresh, signed-out app for each test. The order of the members matters: the router is built
// from the app's handle and the caller from the router, and they are destroyed in the reverse
// order.
struct LocalCommands : ::testing::Test {
  TestApp app;
  CommandRouter router{app.handle};
  test::Caller calls{router};
};

TEST_F(LocalCommands, OpenLinkHandsOverOnlyWebLinks) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {" \t https://example.com/a?b=1 \n", "https://example.com/a?b=1"},
      {"\u3000http://example.com\u00a0", "http://example.com"},
      {"http://", "http://"},
      {"https://", "https://"},
      {"HTTPS://EXAMPLE.COM", std::nullopt},
      {"Http://example.com", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\nnext", std::nullopt},
      {"ftp://example.com/file", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  // Grows only on accepted rows and is compared in full after every row, so a refused link that
  // still reached the opener fails on its own row.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = calls.call("open_link", link(c.url));
    ASSERT_TRUE(a.answered);
    if (c.opened) {
      EXPECT_EQ(a.json, "null");
      expected_opened.push_back(*c.opened);
    } else {
      EXPECT_EQ(a.message(), "Ce n'est pas un lien web");
    }
    EXPECT_EQ(app.opener->opened(), expected_opened);
  }
  // Makes the opener fail. The answer carries the text given here after "I/O error: ", not the
  // description of the error code.
  app.opener->fail_next(CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory), "no handler"));
  auto failed = calls.call("open_link", link("https://example.com"));
  EXPECT_EQ(failed.message(), "I/O error: no handler");
}

TEST_F(LocalCommands, RevealHandsThePathOverAsGiven) {
  const auto folder = app.dir() / "a folder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "file.txt") << "x";
  // An existing folder, a file, a path that does not exist, an empty one and one with outer
  // spaces: the command neither checks nor trims them, unlike `open_link`.
  const std::vector<std::string> paths = {folder.string(), (folder / "file.txt").string(),
                                          (folder / "missing").string(), "", " spaced "};
  for (const auto& p : paths) {
    auto a = calls.call("reveal", json{{"path", p}}.dump());
    EXPECT_EQ(a.json, "null") << p;
  }
  // The opener records filesystem paths, so the strings are converted before the lists are
  // compared, order included.
  std::vector<std::filesystem::path> expected(paths.begin(), paths.end());
  EXPECT_EQ(app.opener->revealed(), expected);
  app.opener->fail_next(CoreError::io(std::make_error_code(std::errc::io_error), "no file manager"));
  EXPECT_EQ(calls.call("reveal", R"({"path":"/tmp"})").message(), "I/O error: no file manager");
}

TEST_F(LocalCommands, AutostartNotificationAndPendingSend) {
  EXPECT_EQ(calls.call("set_autostart", R"({"enabled":true})").json, "null");
  EXPECT_EQ(calls.call("set_autostart", R"({"enabled":true})").json, "null");
  EXPECT_EQ(calls.call("get_state").value()["autostart"], true);
  EXPECT_EQ(calls.call("set_autostart", R"({"enabled":false})").json, "null");
  // The failure meets the next change, which is the fourth one in this test.
  app.autostart->fail_next(CoreError::io(std::make_error_code(std::errc::permission_denied), "read-only"));
  EXPECT_EQ(calls.call("set_autostart", R"({"enabled":true})").message(), "I/O error: read-only");
  // Each request reaches the facility: the second `true` is not skipped as a repeat, and the one
  // that failed is recorded too.
  EXPECT_EQ(app.autostart->set_calls(), (std::vector<bool>{true, true, false, true}));
  // The failed attempt to switch it on left the value of the last successful change, `false`.
  EXPECT_EQ(calls.call("get_state").value()["autostart"], false);

  EXPECT_EQ(calls.call("test_notification").json, "null");
  ASSERT_EQ(app.notifier->notifications().size(), 1u);
  EXPECT_EQ(app.notifier->notifications()[0].title, "Quillbarrow");
  EXPECT_EQ(app.notifier->notifications()[0].body, "Les notifications fonctionnent.");

  app.state->replace_pending_send({"/tmp/a", "/tmp/b"});
  EXPECT_EQ(calls.call("clear_pending_send").json, "null");
  EXPECT_TRUE(app.state->pending_send_snapshot().empty());
  // Clearing an already empty list is no error.
  EXPECT_EQ(calls.call("clear_pending_send").json, "null");
  // Neither filling the list directly on the state nor clearing it by command sends this event.
  EXPECT_EQ(app.events->count("pending-send"), 0u);
}

TEST_F(LocalCommands, ChoosersAnswerPathsOrNothing) {
  // Each queued choice serves one call; with nothing queued the chooser behaves as if the user had
  // cancelled. A cancelled `pick_files` answers an empty list, a cancelled `pick_folder` answers
  // null.
  app.dialogs->queue_files({"/home/u/a.txt", "/home/u/dossier é"});
  EXPECT_EQ(calls.call("pick_files").json, R"(["/home/u/a.txt","/home/u/dossier é"])");
  EXPECT_EQ(calls.call("pick_files").json, "[]");  // cancelled
  // The byte 0xff never occurs in UTF-8. One such path fails the whole answer; the good path
  // beside it is not returned alone.
  app.dialogs->queue_files({"/home/u/ok", std::string("/home/u/bad-\xff")});
  EXPECT_EQ(calls.call("pick_files").message(), "JSON error: path contains invalid UTF-8 characters");

  app.dialogs->queue_folder(std::filesystem::path("/home/u/Téléchargements"));
  EXPECT_EQ(calls.call("pick_folder").json, R"("/home/u/Téléchargements")");
  EXPECT_EQ(calls.call("pick_folder").json, "null");  // cancelled
  // 0xc3 opens a two-byte sequence that never gets its second byte, so this name is no valid UTF-8
  // either.
  app.dialogs->queue_folder(std::filesystem::path(std::string("/home/\xc3")));
  EXPECT_EQ(calls.call("pick_folder").message(), "JSON error: path contains invalid UTF-8 characters");
  // Chosen, cancelled and unreadable each asked once: the bad name is found only after the chooser
  // has answered.
  EXPECT_EQ(app.dialogs->files_asked(), 3);
  EXPECT_EQ(app.dialogs->folders_asked(), 3);
}

TEST_F(LocalCommands, SettingsAreSavedAndTheReceiverFollows) {
  // Logged out: the policy is saved, nothing else is asked of.
  EXPECT_EQ(calls.call("set_accept_policy", R"({"policy":"ownDevices"})").json, "null");
  EXPECT_NE(file_text(app.state->settings_path()).find("\"acceptPolicy\": \"ownDevices\""), std::string::npos);

  TestServer server;
  app.sign_in(server);
  ASSERT_TRUE(app.start_receiver().ok());
  auto first = app.current_client();
  ASSERT_TRUE(first);
  // The policy saved while logged out is the one the receiver starts with.
  EXPECT_EQ(first->client_policy(), client::AcceptPolicy::OwnDevices);
  EXPECT_EQ(calls.call("set_accept_policy", R"({"policy":"ask"})").json, "null");
  // Read from the client obtained before the call: a policy change reaches the running receiver in
  // place, whereas a new folder, further down, replaces it.
  EXPECT_EQ(first->client_policy(), client::AcceptPolicy::Ask);

  // Cancelled chooser: nothing written, the same receiver runs.
  const auto settings_before = file_text(app.state->settings_path());
  EXPECT_EQ(calls.call("change_download_dir").json, "null");
  EXPECT_EQ(file_text(app.state->settings_path()), settings_before);
  EXPECT_EQ(app.current_client(), first);

  // A chosen folder: saved, the receiver restarted on it, the settings answered.
  const auto chosen = app.dir() / "Reçus";
  // The folder does not exist yet; the check on the directory below shows that the command creates
  // it.
  app.dialogs->queue_folder(chosen);
  auto a = calls.call("change_download_dir");
  // Compared as text, which also fixes the order of the keys. The policy set earlier, `ask`, must
  // survive the change of folder.
  EXPECT_EQ(a.json, R"({"downloadDir":)" + json(chosen.string()).dump() + R"(,"acceptPolicy":"ask"})");
  auto second = app.current_client();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->options.download_dir, chosen);
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  EXPECT_EQ(app.state->settings_snapshot().download_dir, chosen);
}

TEST_F(LocalCommands, StateSnapshotLoggedOut) {
  ::setenv("COMPUTERNAME", "POSTE-42", 1);
  app.state->replace_pending_send({"/tmp/attente"});
  auto a = calls.call("get_state");
  ASSERT_TRUE(a.ok) << a.json;
  // The whole answer is compared as text, so the order of the keys, the nulls of a logged-out
  // device and the empty lists are all fixed. A new key in the snapshot must be added here.
  EXPECT_EQ(a.json, R"({"loggedIn":false,"serverUrl":null,"deviceId":null,"settings":{"downloadDir":)" +
                        json(app.downloads().string()).dump() +
                        R"(,"acceptPolicy":"always"},"autostart":false,"devices":[],"history":[],)"
                        R"("pendingSend":["/tmp/attente"],"lanAddresses":[],"defaultDeviceName":"POSTE-42",)"
                        R"("version":"0.3.0","update":null})");

  ::unsetenv("COMPUTERNAME");
  // Zero-filled, with one byte less offered to `gethostname`, so the text ends in a zero even if
  // the name is cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // With COMPUTERNAME unset the machine's host name is used, and "PC" when that is empty.
  EXPECT_EQ(calls.call("get_state").value()["defaultDeviceName"], std::string(host[0] ? host : "PC"));

  // A waiting update without notes.
  auto pending = std::make_shared<PendingUpdate>();
  update::Update found;
  found.version = "0.4.0";
  pending->store(found);
  // Set on the handle before the second router is built from it; the fixture's router was built
  // earlier, without a waiting update.
  app.handle.pending_update = pending;
  CommandRouter with_update(app.handle);
  test::Caller update_calls(with_update);
  const auto with = update_calls.call("get_state").json;
  // The two closing braces end the update and then the snapshot, so this also checks that `update`
  // is the last key.
  EXPECT_NE(with.find(R"(,"version":"0.3.0","update":{"version":"0.4.0","notes":null}})"), std::string::npos) << with;

}

// The two settings commands at once, many times over: each round's folder and policy both
// stay, and the file always holds what memory holds.
TEST_F(LocalCommands, TwoSettingsCommandsAtOnceLoseNothing) {
  // Runs parallel to `values`: the same index must name the same policy in both. Round 4 takes
  // index 1, `ownDevices` in each.
  const char* policies[] = {"always", "ownDevices", "ask"};
  const client::AcceptPolicy values[] = {client::AcceptPolicy::Always, client::AcceptPolicy::OwnDevices,
                                         client::AcceptPolicy::Ask};
  // Losses are counted instead of ending the test, so a failure tells how many of the 300 rounds
  // lost a change.
  int lost_dirs = 0;
  int lost_policies = 0;
  for (int round = 0; round < 300; ++round) {
    // A new folder in each round, and a policy that differs from the previous round's, so a value
    // left over from the round before cannot pass for the new one.
    const auto dir = app.dir() / ("r" + std::to_string(round));
    app.dialogs->queue_folder(dir);
    // Both commands are started before either is waited for, which lets them overlap. If each
    // saved its own stale copy of the settings, the later one would undo the other's change.
    auto policy = calls.start("set_accept_policy", json{{"policy", policies[round % 3]}}.dump());
    auto folder = calls.start("change_download_dir");
    // Bounds the wait, since `get()` alone would block forever if the two commands locked each
    // other out.
    ASSERT_EQ(policy.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(folder.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(policy.get().json, "null");
    auto answered = folder.get().value();
    ASSERT_EQ(answered["downloadDir"], dir.string());

    // Read only after both commands have answered, so neither is still changing the settings, and
    // memory and file can be compared.
    const Settings held = app.state->settings_snapshot();
    if (held.download_dir != dir) ++lost_dirs;
    if (held.accept_policy != values[round % 3]) ++lost_policies;
    auto on_disk = read_settings_file(file_text(app.state->settings_path()));
    ASSERT_TRUE(on_disk.ok());
    ASSERT_EQ(*on_disk, held) << "round " << round;
  }
  EXPECT_EQ(lost_dirs, 0);
  EXPECT_EQ(lost_policies, 0);
}

// Signed in, a download folder or a waiting path whose name is no UTF-8 text never keeps the
// state from being answered: the folder is never taken as the default, the path is left out.
TEST(LocalCommandsSignedIn, TheStateIsAnsweredWhateverThePathsAre) {
  TestServer server;
  server.set_auto_events(false);
  // The user's home, where the folder of the other choice is made.
  quil::test::TempDir home;
  // Copied, because the pointer from `getenv` may not survive the `setenv` that follows; the test
  // for null covers a machine where HOME is not set.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  desktop::test::TestAppOptions options = test::quiet_receiver();
  // A lone 0xe9 followed by a plain letter is not valid UTF-8. The literal is split because a hex
  // escape takes every hex digit after it: unsplit, the `c` of "chargements" would join the second
  // `\xe9`.
  options.default_download_dir = home.path() / std::string("T\xe9" "l\xe9" "chargements") / "Quillbarrow";
  // Must be built while HOME points at the temporary folder: the replacement
  // `Downloads/Quillbarrow` checked below lies under it, and HOME is put back right after.
  TestApp app(options);
  ::setenv("HOME", saved_home.c_str(), 1);
  app.sign_in(server, "Bureau");
  ASSERT_TRUE(app.start_receiver().ok());
  CommandRouter router(app.handle);
  test::Caller calls(router);

  // 0xfe never occurs in UTF-8. Only this middle path is left out of the answer; the other two
  // stay, in order.
  app.state->replace_pending_send({"/tmp/attente", std::string("/tmp/\xfe"), "/tmp/é"});
  auto a = calls.call("get_state");
  ASSERT_TRUE(a.ok) << a.json;
  auto state = a.value();
  EXPECT_EQ(state["loggedIn"], true);
  EXPECT_EQ(state["pendingSend"], json::array({"/tmp/attente", "/tmp/é"}));
  EXPECT_EQ(state["settings"]["downloadDir"], (home.path() / "Downloads" / "Quillbarrow").string());
  // The running receiver must use the same replacement folder that the snapshot reports.
  EXPECT_EQ(app.current_client()->options.download_dir, home.path() / "Downloads" / "Quillbarrow");
}

}  // namespace
}  // namespace quil::desktop::commands
