// Calls the router refuses before any body runs: unknown names and every kind of argument
// failure, through the real router and the real state of a signed-in device. After each
// refusal nothing has happened anywhere: no request reached the server, no facility was
// asked, no event went out, the settings, the pending send and the receiver are as before.

#include <gtest/gtest.h>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using desktop::test::eventually;
using test::file_text;
using quil::test::TestServer;

// One call the router must refuse. The test hands `name` and `payload` to the router as they
// stand, so odd spacing or letter case in `name` is part of the case.
struct Case {
  std::string name;
  // Either JSON text or raw bytes. The bytes kind is refused at the first key the command reads,
  // even when the bytes spell valid JSON such as `{}`.
  InvokePayload payload;
  // The whole text of the refusal, compared for equality, so a change of wording in the router
  // shows up here.
  std::string message;
};

// Builds the text kind of payload. Rows that need the bytes kind construct InvokePayload from a
// byte vector themselves.
InvokePayload js(std::string text) { return InvokePayload{std::move(text)}; }

// Puts the common frame around a reason. The key comes before the command, in the order of the
// sentence: `invalid("url", "open_link", "r")` gives "invalid args `url` for command `open_link`:
// r".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// The reason for an absent key names command and key again, so both appear twice:
// `missing("server", "login")` gives "invalid args `server` for command `login`: command login
// missing required key server".
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

TEST(InvalidArguments, AreRefusedBeforeAnythingRuns) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  app.sign_in(server);
  auto started = app.start_receiver();
  ASSERT_TRUE(started.ok()) << started.error();
  // The receiver has settled: its live session made its first catch-up.
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));
  // Some state that a body run by mistake would change.
  ASSERT_TRUE(app.state->save_settings(Settings{app.downloads(), AcceptPolicy::Ask}).ok());
  // Two paths in a known order, compared as a whole list at the end, so a body that cleared,
  // replaced or reordered them would be noticed.
  app.state->replace_pending_send({"/tmp/waiting-a", "/tmp/waiting-b"});
  // Kept to compare by identity after the calls: a receiver that was restarted would be another
  // client, even with equal settings.
  const auto client_before = app.current_client();
  ASSERT_TRUE(client_before);

  // The first four rows match no command: case and trailing space count, and an empty name leaves
  // two spaces in the message. For `ttlMinutes`, -5 and 4294967296 (one past the largest u32) are
  // an invalid value, while 2.5 and "5" are an invalid type. A null for a required key is a wrong
  // type, not a missing key. The payload `[]` counts as holding no keys, so `login` reports
  // `server`, the same key as for `{}`.
  const std::vector<Case> cases = {
      {"Get_State", js("{}"), "Command Get_State not found"},
      {"get_state ", js("{}"), "Command get_state  not found"},
      {"", js("{}"), "Command  not found"},
      {"plugin:dialog|open", js("{}"), "Command plugin:dialog|open not found"},
      {"set_autostart", js(R"({"enabled":"true"})"),
       invalid("enabled", "set_autostart", R"(invalid type: string "true", expected a boolean)")},
      {"set_autostart", js("{}"), missing("enabled", "set_autostart")},
      {"set_autostart", js(R"({"enabled":null})"),
       invalid("enabled", "set_autostart", "invalid type: null, expected a boolean")},
      {"create_pairing_code", js(R"({"deviceIds":[],"ttlMinutes":-5})"),
       invalid("ttlMinutes", "create_pairing_code", "invalid value: integer `-5`, expected u32")},
      {"create_pairing_code", js(R"({"deviceIds":[],"ttlMinutes":2.5})"),
       invalid("ttlMinutes", "create_pairing_code", "invalid type: floating point `2.5`, expected u32")},
      {"create_pairing_code", js(R"({"deviceIds":[],"ttlMinutes":4294967296})"),
       invalid("ttlMinutes", "create_pairing_code", "invalid value: integer `4294967296`, expected u32")},
      {"create_pairing_code", js(R"({"deviceIds":[],"ttlMinutes":"5"})"),
       invalid("ttlMinutes", "create_pairing_code", R"(invalid type: string "5", expected u32)")},
      {"create_pairing_code", js(R"({"ttlMinutes":5})"), missing("deviceIds", "create_pairing_code")},
      {"create_pairing_code", js(R"({"deviceIds":["a",7],"ttlMinutes":5})"),
       invalid("deviceIds", "create_pairing_code", "invalid type: integer `7`, expected a string")},
      {"register", js(R"({"server":"s","email":"e","password":"p","inviteCode":5})"),
       invalid("inviteCode", "register", "invalid type: integer `5`, expected a string")},
      {"register", js(R"({"server":"s","email":"e","password":"p","displayName":false})"),
       invalid("displayName", "register", "invalid type: boolean `false`, expected a string")},
      {"register", js(R"({"server":"s","password":"p"})"), missing("email", "register")},
      {"login", js("{}"), missing("server", "login")},
      {"login", js(R"({"server":"s","email":"e","deviceName":"d"})"), missing("password", "login")},
      {"login", js("[]"), missing("server", "login")},
      {"login", js(R"({"server":1,"email":"e","password":"p","deviceName":"d"})"),
       invalid("server", "login", "invalid type: integer `1`, expected a string")},
      {"delete_account", js(R"({"password":["x"]})"),
       invalid("password", "delete_account", "invalid type: sequence, expected a string")},
      {"set_display_name", js(R"({"name":{}})"),
       invalid("name", "set_display_name", "invalid type: map, expected a string")},
      {"rename_device", js(R"({"deviceId":"d"})"), missing("name", "rename_device")},
      {"revoke_device", js("{}"), missing("deviceId", "revoke_device")},
      {"redeem_pairing_code", js(R"({"code":12})"),
       invalid("code", "redeem_pairing_code", "invalid type: integer `12`, expected a string")},
      {"remove_share", js("{}"), missing("shareId", "remove_share")},
      {"remove_account_shares", js(R"({"userId":null})"),
       invalid("userId", "remove_account_shares", "invalid type: null, expected a string")},
      {"set_shared_devices", js(R"({"userId":"u","deviceIds":[1]})"),
       invalid("deviceIds", "set_shared_devices", "invalid type: integer `1`, expected a string")},
      {"set_shared_devices", js(R"({"deviceIds":[]})"), missing("userId", "set_shared_devices")},
      {"set_accept_policy", js(R"({"policy":"never"})"),
       invalid("policy", "set_accept_policy", "unknown variant `never`, expected one of `always`, `ownDevices`, `ask`")},
      {"set_accept_policy", js(R"({"policy":"Always"})"),
       invalid("policy", "set_accept_policy", "unknown variant `Always`, expected one of `always`, `ownDevices`, `ask`")},
      {"send_files", InvokePayload{std::vector<std::uint8_t>{'{', '}'}},
       invalid("deviceId", "send_files",
               "command send_files expected a value for key deviceId but the IPC call used a bytes payload")},
      {"send_files", js(R"({"deviceId":"d","files":"/tmp/a"})"),
       invalid("files", "send_files", R"(invalid type: string "/tmp/a", expected a sequence)")},
      {"send_text", js(R"({"deviceId":"d"})"), missing("text", "send_text")},
      {"respond_transfer", js(R"({"transferId":"t","accept":1})"),
       invalid("accept", "respond_transfer", "invalid type: integer `1`, expected a boolean")},
      {"open_link", js(R"({"url":5})"), invalid("url", "open_link", "invalid type: integer `5`, expected a string")},
      {"reveal", js(R"({"path":null})"), invalid("path", "reveal", "invalid type: null, expected a string")},
      {"reveal", InvokePayload{std::vector<std::uint8_t>{}},
       invalid("path", "reveal", "command reveal expected a value for key path but the IPC call used a bytes payload")},
  };

  // The baselines are read after the whole setup and before the first call, so what signing in and
  // saving the settings wrote is part of them.
  const auto settings_before = file_text(app.state->settings_path());
  const auto session_before = file_text(app.state->session_path());
  // Counts are compared with their earlier value instead of zero, so shortcut updates or window
  // shows made during setup do not matter.
  const auto shortcuts_before = app.send_to->calls().size();
  const int shows_before = app.window->show_count();
  // Must come after the wait for the catch-up: requests made by the setup would otherwise still be
  // listed and fail the check for an empty list below.
  server.clear_requests();
  app.events->clear();

  // Without a table argument the router uses the real command table.
  CommandRouter router(app.handle);
  test::Caller calls(router);
  // All rows share one router and one app, and the side effects are checked once after the loop. A
  // failure down there therefore means that some row ran a body, without telling which one.
  for (const auto& c : cases) {
    auto a = calls.call(c.name, c.payload);
    // Stops the test, since without an answer the checks on its content would mean nothing.
    ASSERT_TRUE(a.answered) << c.name;
    EXPECT_FALSE(a.ok) << c.name << " " << a.json;
    EXPECT_EQ(a.message(), c.message);
  }

  // The streamed part is evaluated only when the check fails, which is when the list has a first
  // element; `front()` is never called on an empty list.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().method << " " << server.requests().front().path;
  EXPECT_TRUE(app.events->events().empty());
  EXPECT_TRUE(app.notifier->notifications().empty());
  EXPECT_TRUE(app.opener->opened().empty());
  EXPECT_TRUE(app.opener->revealed().empty());
  EXPECT_TRUE(app.autostart->set_calls().empty());
  // Neither count goes below zero, so a sum of 0 means that no chooser of either kind was opened.
  EXPECT_EQ(app.dialogs->files_asked() + app.dialogs->folders_asked(), 0);
  EXPECT_EQ(app.send_to->calls().size(), shortcuts_before);
  EXPECT_EQ(app.window->show_count(), shows_before);
  EXPECT_EQ(file_text(app.state->settings_path()), settings_before);
  EXPECT_EQ(file_text(app.state->session_path()), session_before);
  EXPECT_EQ(app.state->pending_send_snapshot(),
            (std::vector<std::filesystem::path>{"/tmp/waiting-a", "/tmp/waiting-b"}));
  EXPECT_EQ(app.current_client(), client_before);
  // Covers every call of the table: one that got a second answer would show a count of 2.
  for (int n : calls.answer_counts()) EXPECT_EQ(n, 1);
}

// The edge values that pass the argument rules reach the body: with no session the body
// answers its own "Non connecté".
TEST(InvalidArguments, ValuesAtTheEdgesReachTheBody) {
  // Nobody signs in here, so the bodies stop at the missing session and no server is needed.
  TestApp app;
  CommandRouter router(app.handle);
  test::Caller calls(router);
  // 0 and 4294967295 are the two ends of u32; one more is refused in the test above. Repeated and
  // empty ids, empty strings and an empty list also pass the argument rules. The extra keys
  // `state` and `app` in the `rename_device` row are ignored whatever their type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"create_pairing_code", R"({"deviceIds":[],"ttlMinutes":0})"},
      {"create_pairing_code", R"({"deviceIds":["a","a",""],"ttlMinutes":4294967295})"},
      {"set_shared_devices", R"({"userId":"","deviceIds":[]})"},
      {"rename_device", R"({"deviceId":"","name":"","state":7,"app":null})"},
      {"respond_transfer", R"({"transferId":"t","accept":false})"},
  };
  for (const auto& [name, payload] : cases) {
    auto a = calls.call(name, payload);
    // An argument failure would read "invalid args ...", so this text shows that decoding
    // succeeded and the body was entered.
    EXPECT_EQ(a.message(), "Non connecté") << name << " " << payload;
  }
}

}  // namespace
}  // namespace quil::desktop::commands
