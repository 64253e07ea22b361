// What follows a command on this device: "Send to" renewed only after a reload that
// succeeded, a failed login that still leaves no receiver, and logs that never carry a
// command's secrets.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"
#include "util/log.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using nlohmann::json;
using quil::test::Fault;
using quil::test::TestServer;

// Seven commands run in turn against one server and one signed-in application. In each, the device
// list reload is made to fail, so the command must answer with the reload's error and leave both
// the "Send to" renewals and the client's device list untouched. A last call with the reload
// answered shows the renewal happening.
TEST(Followups, SendToIsRenewedOnlyAfterAReloadThatSucceeded) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  const auto me = app.sign_in(server);
  TestServer::DeviceSeed seed;
  seed.user_id = me.user_id;
  seed.name = "Laptop";
  const std::string laptop = server.add_device(seed).device_id;
  const std::string bob = server.add_account("bob@example.com", "pw", "Bob");
  TestServer::DeviceSeed bob_seed;
  bob_seed.user_id = bob;
  const std::string bob_device = server.add_device(bob_seed).device_id;
  ASSERT_TRUE(app.start_receiver().ok());
  // The receiver's start reloads the devices and renews "Send to" by itself. Were that still under
  // way, it could add a renewal between the two counts below or use up a fault meant for a
  // command.
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));
  CommandRouter router(app.handle);
  test::Caller calls(router);

  // The arguments are a function because some exist only at the case's turn: a share's id, or a
  // pairing code made on the spot.
  struct Case {
    std::string name;
    std::function<std::string()> args;
    std::string change;  // the method and path of the change the server accepts
  };
  // The order matters: revoke_device comes after the cases that name the laptop.
  const std::vector<Case> cases = {
      {"rename_device", [&] { return json{{"deviceId", laptop}, {"name", "Bureau"}}.dump(); },
       "PATCH /v1/devices/" + laptop},
      {"set_shared_devices",
       [&] { return json{{"userId", bob}, {"deviceIds", json::array({laptop})}}.dump(); },
       "PUT /v1/shares/accounts/" + bob},
      {"remove_share", [&] { return json{{"shareId", server.shares().at(0)["id"]}}.dump(); }, "DELETE /v1/shares/"},
      {"remove_account_shares", [&] { return json{{"userId", bob}}.dump(); }, "DELETE /v1/shares/accounts/" + bob},
      {"redeem_pairing_code", [&] { return json{{"code", server.add_pairing_code(bob, {bob_device})}}.dump(); },
       "POST /v1/pairing-codes/redeem"},
      {"revoke_device", [&] { return json{{"deviceId", laptop}}.dump(); }, "DELETE /v1/devices/" + laptop},
      {"refresh_devices", [] { return std::string("{}"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The share the removal below takes away.
    if (c.name == "remove_share") server.add_share(me.user_id, laptop, bob);
    // Built after the share is added, since remove_share reads the id of the first share.
    const std::string args = c.args();
    const auto renewals = app.send_to->refreshes().size();
    const auto devices_before = app.current_client()->device_list();
    // Cleared so that the first request seen below is the command's own.
    server.clear_requests();
    // One fault serves one request: the call after the loop succeeds without any fault being
    // lifted. Pushes are off and polls an hour apart, so the command's reload is the one that
    // meets it.
    server.add_fault(Fault::answer(503, R"({"error":"unavailable","message":"try later"})").on("GET", "/v1/devices"));
    auto a = calls.call(c.name, args);
    EXPECT_EQ(a.message(), "server returned 503 unavailable: try later");
    EXPECT_EQ(app.send_to->refreshes().size(), renewals);
    EXPECT_EQ(app.current_client()->device_list(), devices_before);
    // refresh_devices changes nothing on the server, so it has no request to check.
    if (!c.change.empty()) {
      const auto seen = server.requests();
      ASSERT_FALSE(seen.empty());
      // rfind from position 0 is a prefix test: 0 when the request starts with the expected text,
      // npos otherwise. The share's id is unknown when the table is built, so that case gives only
      // "DELETE /v1/shares/".
      EXPECT_EQ((seen[0].method + " " + seen[0].path).rfind(c.change, 0), 0u) << seen[0].path;
    }
  }
  // With the reload answered, the renewal follows.
  const auto renewals = app.send_to->refreshes().size();
  // Without this success, the loop would also pass if no command ever renewed "Send to".
  ASSERT_TRUE(calls.call("refresh_devices").ok);
  EXPECT_EQ(app.send_to->refreshes().size(), renewals + 1);
}

// The login is tried over a running receiver, first with a wrong password, then with the server
// stopped. The first refusal already ends the receiver; the second must not bring one back.
TEST(Followups, AFailedLoginLeavesNoReceiverAndTheSessionFileAsItWas) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  app.sign_in(server);
  ASSERT_TRUE(app.start_receiver().ok());
  ASSERT_TRUE(app.current_client());
  CommandRouter router(app.handle);
  test::Caller calls(router);
  // The write time also reveals a rewrite with identical contents, which comparing the text would
  // miss.
  const auto session_before = std::filesystem::last_write_time(app.state->session_path());

  auto a = calls.call("login", json{{"server", server.url()}, {"email", "me@example.com"}, {"password", "wrong"},
                                    {"deviceName", "x"}}
                                   .dump());
  EXPECT_EQ(a.message(), "server returned 401 invalid_credentials: wrong e-mail address or password");
  EXPECT_EQ(app.current_client(), nullptr);
  ASSERT_TRUE(std::filesystem::exists(app.state->session_path()));
  EXPECT_EQ(std::filesystem::last_write_time(app.state->session_path()), session_before);

  // A server that cannot be reached: the HTTP text, and still no receiver.
  const std::string url = server.url();
  server.stop();
  auto down = calls.call("login", json{{"server", url}, {"email", "me@example.com"}, {"password", "pw"},
                                       {"deviceName", "x"}}
                                      .dump());
  // Only the prefix is compared, as the rest is the HTTP layer's own wording.
  EXPECT_EQ(down.message().rfind("HTTP error: ", 0), 0u) << down.message();
  EXPECT_EQ(app.current_client(), nullptr);
}

TEST(Followups, LogsNeverCarryPasswordsOrTokens) {
  // The filter is process-wide, hence the reset once the calls are done.
  log::set_filter(*log::Filter::parse("trace"));
  log::CaptureSink sink;
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  CommandRouter router(app.handle);
  test::Caller calls(router);
  const std::string password = "Pa55-word-never-logged";
  const std::string url = server.url();

  EXPECT_TRUE(calls.call("register", json{{"server", url}, {"email", "log@example.com"}, {"password", password},
                                          {"inviteCode", "INVITE-never-logged"}}
                                         .dump())
                  .ok);
  EXPECT_TRUE(calls.call("login", json{{"server", url}, {"email", "log@example.com"}, {"password", password},
                                       {"deviceName", "Poste"}}
                                      .dump())
                  .ok);
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));
  auto client = app.current_client();
  ASSERT_TRUE(client);
  // The tokens are read now because the failed login further down leaves no client to ask.
  const Session s = app.run(client->api->session_snapshot());
  client.reset();
  // The wrong passwords begin with the real one, so the single search for it below finds them too.
  EXPECT_FALSE(calls.call("delete_account", json{{"password", password + "-wrong"}}.dump()).ok);
  EXPECT_TRUE(calls.call("get_state").ok);
  EXPECT_FALSE(calls.call("login", json{{"server", url}, {"email", "log@example.com"},
                                        {"password", password + "-again"}, {"deviceName", "Poste"}}
                                       .dump())
                   .ok);
  // Even the right password is refused here, since the failed login just above ended the session's
  // client.
  EXPECT_TRUE(calls.call("delete_account", json{{"password", password}}.dump()).message() == "Non connecté");
  log::set_filter(log::Filter());

  const auto records = sink.records();
  EXPECT_FALSE(records.empty());  // the router's own records were captured
  for (const auto& r : records) {
    // Target, message and fields are joined into one line, so a secret is found wherever the
    // record carries it.
    std::string line = r.target + " " + r.message;
    for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
    for (const std::string& secret : {password, std::string("INVITE-never-logged"), s.access_token, s.refresh_token})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quil::desktop::commands
