/*
 * Follows a launch from argument list to visible effect. parse_command_line is checked alone
 * against a table of argument forms, then its result goes through handle_launch_request on a
 * TestApp, and last on_second_instance gets the raw arguments plus the directory of the second
 * start. Outcomes are read from the window, the notifier, the recorded events and the state's
 * history and pending-send list. Each row of the launch table builds its own TestApp, so counts
 * start from zero, while the rows share one TestServer.
 */
#include "state/launch.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The two flags sit side by side as plain bools, so swapping them still compiles: minimized comes
// first, then test_notification.
CommandLine line(std::optional<SendRequest> send, bool minimized = false, bool test_notification = false) {
  return CommandLine{std::move(send), minimized, test_notification};
}

TEST(CommandLineParse, Forms) {
  // Options count only before "send"; after it, --device is the one option left and all other
  // words are paths, even "--minimized" or a second "send". The word after --device is taken as it
  // stands, the last --device wins (D1 then D2 gives D2), and a trailing one without a value is
  // dropped. Matching is case-sensitive, so "SEND" is ignored. An empty list behaves like the
  // program name alone.
  const std::vector<std::pair<Args, CommandLine>> cases = {
      {{"prog"}, line(std::nullopt)},
      {{}, line(std::nullopt)},
      {{"prog", "--minimized"}, line(std::nullopt, true)},
      {{"prog", "--test-notification", "--minimized"}, line(std::nullopt, true, true)},
      {{"prog", "send", "--device", "D", "a", "b"}, line(SendRequest{{"a", "b"}, "D"})},
      {{"prog", "send", "a"}, line(SendRequest{{"a"}, std::nullopt})},
      {{"prog", "send"}, line(SendRequest{{}, std::nullopt})},
      {{"prog", "send", "--device", "D"}, line(SendRequest{{}, "D"})},
      {{"prog", "send", "a", "--device"}, line(SendRequest{{"a"}, std::nullopt})},
      {{"prog", "send", "--device", "D1", "--device", "D2", "x"}, line(SendRequest{{"x"}, "D2"})},
      {{"prog", "send", "--device", "--minimized", "x"}, line(SendRequest{{"x"}, "--minimized"})},
      {{"prog", "send", "x", "--minimized", "send", "--test-notification"},
       line(SendRequest{{"x", "--minimized", "send", "--test-notification"}, std::nullopt})},
      {{"prog", "--minimized", "send", "x"}, line(SendRequest{{"x"}, std::nullopt}, true)},
      {{"prog", "--test-notification", "send", "--device", "D", "x"}, line(SendRequest{{"x"}, "D"}, false, true)},
      {{"prog", "a", "SEND", "-minimized", "--Minimized"}, line(std::nullopt)},
      {{"prog", "send", "../rel/a b.txt"}, line(SendRequest{{"../rel/a b.txt"}, std::nullopt})},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    // Brackets keep an argument with a space, such as "../rel/a b.txt", apart from two separate
    // arguments in a failure message.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(parse_command_line(args), expected) << shown;
  }
}

// What a launch does, with or without a stored session.
class LaunchRequests : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(LaunchRequests, Table) {
  struct Case {
    const char* what;
    Args args;
    bool session;
    // Set for a second start, whose relative paths are joined to it; the other rows pass absolute
    // paths.
    std::optional<std::filesystem::path> working_dir;
    int shows;
    // An empty list is not the same as nullopt: "send alone" still expects one event, with no
    // paths kept.
    std::optional<std::vector<std::string>> pending;  // set: "pending-send" emitted with this list
    std::vector<Notification> notifications;
    std::size_t sent_entries = 0;
  };
  quil::test::TempDir files;
  const auto a = files.write("a.txt", "aaa").string();
  const auto b = files.write("b.txt", "bbbb").string();
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the "." after it cannot continue one,
  // so the text is invalid.
  const std::string bad = std::string("/tmp/caf\xe9.txt");
  // Without a session the window comes up even for --minimized, and a send keeps its paths instead
  // of failing. "portable" finds "Portable", and the notification uses the device's own spelling.
  // "sub/../b.txt" is joined to the directory but not normalised, and an absolute path in the same
  // list stays as it is. One path that is not UTF-8 refuses the whole request: the valid path
  // beside it is neither sent nor kept.
  const std::vector<Case> cases = {
      {"no arguments, no session", {"prog"}, false, std::nullopt, 1, std::nullopt, {}},
      {"no arguments, session", {"prog"}, true, std::nullopt, 1, std::nullopt, {}},
      {"minimized without a session shows the window", {"prog", "--minimized"}, false, std::nullopt, 1, std::nullopt, {}},
      {"minimized with a session stays hidden", {"prog", "--minimized"}, true, std::nullopt, 0, std::nullopt, {}},
      {"send to a device with a session", {"prog", "send", "--device", "portable", a, b}, true, std::nullopt, 0,
       std::nullopt, {{"Quillbarrow", "2 fichier(s) envoyé(s) à Portable"}}, 2},
      {"send to a device without a session keeps the paths", {"prog", "send", "--device", "Portable", a, b}, false,
       std::nullopt, 1, std::vector<std::string>{a, b}, {}},
      {"send without a device", {"prog", "send", a}, true, std::nullopt, 1, std::vector<std::string>{a}, {}},
      {"send alone", {"prog", "send"}, true, std::nullopt, 1, std::vector<std::string>{}, {}},
      {"trailing --device", {"prog", "send", a, "--device"}, true, std::nullopt, 1, std::vector<std::string>{a}, {}},
      {"device and no path", {"prog", "send", "--device", "Portable"}, true, std::nullopt, 0, std::nullopt,
       {{"Quillbarrow", "Aucun fichier à envoyer (dossier vide ?)"}}},
      {"unknown device", {"prog", "send", "--device", "Nope", a}, true, std::nullopt, 0, std::nullopt,
       {{"Quillbarrow", "unknown device: Nope"}}},
      {"test notification first", {"prog", "--test-notification", "send", "--device", "Portable", a}, true,
       std::nullopt, 0, std::nullopt,
       {{"Quillbarrow", "Les notifications fonctionnent."}, {"Quillbarrow", "1 fichier(s) envoyé(s) à Portable"}}, 1},
      {"test notification without a session", {"prog", "--test-notification"}, false, std::nullopt, 1, std::nullopt,
       {{"Quillbarrow", "Les notifications fonctionnent."}}},
      {"relative paths of a second start", {"prog", "send", "a.txt", "sub/../b.txt", b}, false, files.path(), 1,
       std::vector<std::string>{a, (files.path() / "sub/../b.txt").string(), b}, {}},
      {"relative paths sent from a second start", {"prog", "send", "--device", "Portable", "a.txt"}, true,
       files.path(), 0, std::nullopt, {{"Quillbarrow", "1 fichier(s) envoyé(s) à Portable"}}, 1},
      {"a path that is not UTF-8 is refused", {"prog", "send", a, bad}, true, std::nullopt, 0, std::nullopt,
       {{"Quillbarrow", "Envoi impossible : un chemin reçu n'est pas un texte UTF-8 valide."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    // The second device joins the same account, which is what lets a row name "Portable" as its
    // target.
    if (c.session) {
      auto me = app.sign_in(server, "Bureau");
      add_quiet_device(server, me.user_id, "Portable");
    }
    app.run(handle_launch_request(app.handle, parse_command_line(c.args), c.working_dir));
    // A stored session brings up the client whatever the arguments are, even when the request
    // itself is refused.
    EXPECT_EQ(app.current_client() != nullptr, c.session);
    EXPECT_EQ(app.window->show_count(), c.shows);
    // The files handed to a device each have their outgoing entry, which the send finishes;
    // then the summary is notified (the window is hidden).
    EXPECT_EQ(app.state->history_snapshot().size(), c.sent_entries);
    // The notification may come after the launch call has returned, hence the wait; comparing the
    // full list next also checks the order, such as the test notification before the send summary.
    EXPECT_TRUE(app.notifier->wait_for(c.notifications.size(), 10s));
    EXPECT_EQ(app.notifier->notifications(), c.notifications);
    std::vector<std::string> pending;
    for (const auto& p : app.state->pending_send_snapshot()) pending.push_back(p.string());
    EXPECT_EQ(pending, c.pending.value_or(std::vector<std::string>{}));
    EXPECT_EQ(app.events->count("pending-send"), c.pending ? 1u : 0u);
    if (c.pending) {
      // The event carries no paths; they are read from the state's pending list, checked just
      // above.
      EXPECT_EQ(app.events->payloads("pending-send")[0], "null");
    }
    // Runs after the wait for the summary, so the entries have reached their final status. Rows
    // that send nothing have no entries and skip the body.
    for (const auto& e : app.state->history_snapshot()) {
      EXPECT_EQ(e.direction, TransferDirection::Out);
      EXPECT_EQ(e.device_name, "Portable");
      EXPECT_EQ(e.status, TransferStatus::Done);
      EXPECT_EQ(e.mode, TransferMode::Relay);
    }
  }
}

TEST_F(LaunchRequests, ASecondStartIsHandledInItsOwnTask) {
  TestApp app;
  quil::test::TempDir cwd;
  // The handling goes on after this call returns, so the checks below wait for its effects. No
  // session exists here, so the path is kept as pending, and "x.txt" does not have to exist for
  // that.
  on_second_instance(app.handle, {"/usr/bin/quillbarrow", "send", "x.txt"}, cwd.path());
  // The list is filled before the event goes out, so it can be read without a further wait; the
  // window may come up later and has its own wait.
  ASSERT_TRUE(app.events->wait_for("pending-send"));
  EXPECT_EQ(app.state->pending_send_snapshot(), (std::vector<std::filesystem::path>{cwd.path() / "x.txt"}));
  EXPECT_TRUE(app.window->wait_for_shows(1));
}

}  // namespace
}  // namespace quil::desktop::test
