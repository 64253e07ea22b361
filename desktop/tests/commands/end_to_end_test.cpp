// A user's road through the commands on the test server: registration, login, the state
// snapshot, managing devices, pairing with another account, and signing out in the three
// ways that must all end the same (with a session, with the server down, with the device
// revoked) or without a session at all.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "state/payloads.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using nlohmann::json;
using quil::test::Fault;
using quil::test::TestServer;
using namespace std::chrono_literals;

// One user's installation with its router.
struct Installation {
  TestApp app{test::quiet_receiver()};
  CommandRouter router{app.handle};
  test::Caller calls{router};

  test::Answer call(std::string name, const json& args = json::object()) { return calls.call(std::move(name), args.dump()); }

  void expect_null(std::string name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok && a.json == "null") << name << ": " << a.json;
  }

  // Signed out and clean: no session file, no receiver, "session" false as the last
  // session event, the shortcuts removed once more, the window shown.
  void expect_signed_out(int removes_before, int shows_before) {
    EXPECT_FALSE(std::filesystem::exists(app.state->session_path()));
    EXPECT_EQ(app.current_client(), nullptr);
    auto sessions = app.events->payloads("session");
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back(), "false");
    EXPECT_EQ(app.send_to->remove_count(), removes_before + 1);
    EXPECT_EQ(app.window->show_count(), shows_before + 1);
    EXPECT_EQ(call("get_state").value()["loggedIn"], false);
  }
  void logout_and_expect_signed_out() {
    const int removes = app.send_to->remove_count();
    const int shows = app.window->show_count();
    const std::size_t sessions = app.events->count("session");
    expect_null("logout");
    EXPECT_EQ(app.events->count("session"), sessions + 1);
    expect_signed_out(removes, shows);
  }
};

std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(device_label(d));
  return out;
}

TEST(EndToEnd, RegisterLoginManagePairAndSignOut) {
  ::setenv("COMPUTERNAME", "POSTE-ADA", 1);
  TestServer server;
  // The server's pushes are off: every change below comes from the commands themselves.
  server.set_auto_events(false);
  const std::string url = server.url();
  Installation ada;

  // ---- registration and login ----
  ada.expect_null("register", {{"server", url}, {"email", "ada@example.com"}, {"password", "s3cret"},
                               {"displayName", "Ada"}});
  EXPECT_FALSE(std::filesystem::exists(ada.app.state->session_path()));
  EXPECT_EQ(ada.app.current_client(), nullptr);
  ada.expect_null("login", {{"server", url + "/"}, {"email", "ada@example.com"}, {"password", "s3cret"},
                            {"deviceName", "Poste Ada"}});
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));
  ASSERT_TRUE(std::filesystem::exists(ada.app.state->session_path()));
  auto client = ada.app.current_client();
  ASSERT_TRUE(client);
  const Session session = ada.app.run(client->api->session_snapshot());
  EXPECT_EQ(session.server_url, url);
  const std::string ada_user = session.user_id;
  const std::string ada_device = session.device_id;

  // ---- the state snapshot, golden ----
  std::string lan = "[";
  for (const auto& e : client->lan_addresses()) lan += (lan.size() > 1 ? "," : "") + json(socket_address_text(e)).dump();
  lan += "]";
  // As the live session's first reload found this device.
  const Device self = client->device_list().at(0);
  const std::string online = self.online ? "true" : "false";
  const std::string last_seen = self.last_seen_at ? json(*self.last_seen_at).dump() : "null";
  const std::string golden =
      R"({"loggedIn":true,"serverUrl":)" + json(url).dump() + R"(,"deviceId":)" + json(ada_device).dump() +
      R"(,"settings":{"downloadDir":)" + json(ada.app.downloads().string()).dump() +
      R"(,"acceptPolicy":"always"},"autostart":false,"devices":[{"id":)" + json(ada_device).dump() +
      R"(,"name":"Poste Ada","platform":"linux","online":)" + online + R"(,"current":true,"lastSeenAt":)" +
      last_seen + R"(,)"
      R"("shared":false,"ownerEmail":null,"ownerName":null,"label":"Poste Ada"}],"history":[],"pendingSend":[],)"
      R"("lanAddresses":)" + lan + R"(,"defaultDeviceName":"POSTE-ADA","version":"0.3.0","update":null})";
  auto state = ada.call("get_state");
  EXPECT_EQ(state.json, golden);

  // ---- another device: renamed, then revoked; "Send to" follows each reload ----
  TestServer::DeviceSeed tablet_seed;
  tablet_seed.user_id = ada_user;
  tablet_seed.name = "Tablette";
  const std::string tablet = server.add_device(tablet_seed).device_id;
  const auto refreshes_before = ada.app.send_to->refreshes().size();
  auto listed = ada.call("refresh_devices");
  ASSERT_EQ(listed.value().size(), 2u) << listed.json;
  ada.expect_null("rename_device", {{"deviceId", tablet}, {"name", " Tablette du salon "}});
  EXPECT_EQ(server.device(tablet)->at("name"), "Tablette du salon");
  ada.expect_null("revoke_device", {{"deviceId", tablet}});
  const auto refreshes = ada.app.send_to->refreshes();
  ASSERT_EQ(refreshes.size(), refreshes_before + 3);
  EXPECT_EQ(names_of(refreshes[refreshes_before]), (std::vector<std::string>{"Poste Ada", "Tablette"}));
  EXPECT_EQ(names_of(refreshes[refreshes_before + 1]), (std::vector<std::string>{"Poste Ada", "Tablette du salon"}));
  EXPECT_EQ(names_of(refreshes[refreshes_before + 2]), (std::vector<std::string>{"Poste Ada"}));
  EXPECT_EQ(names_of(client->device_list()), (std::vector<std::string>{"Poste Ada"}));

  // ---- pairing with another account ----
  Installation bob;
  bob.expect_null("register", {{"server", url}, {"email", "bob@example.com"}, {"password", "b0b"},
                               {"inviteCode", nullptr}, {"displayName", "Bob"}});
  bob.expect_null("login", {{"server", url}, {"email", "bob@example.com"}, {"password", "b0b"},
                            {"deviceName", "Portable Bob"}});
  ASSERT_TRUE(test::wait_for_catch_up(server, 2));
  auto code = ada.call("create_pairing_code", {{"deviceIds", json::array({ada_device})}, {"ttlMinutes", 10}});
  ASSERT_TRUE(code.ok) << code.json;
  EXPECT_EQ(code.value()["deviceNames"], json::array({"Poste Ada"}));
  auto redeemed = bob.call("redeem_pairing_code", {{"code", code.value()["code"]}});
  EXPECT_EQ(redeemed.json, R"({"deviceNames":["Poste Ada"],"ownerName":"Ada","ownerEmail":"ada@example.com"})");
  auto bob_client = bob.app.current_client();
  ASSERT_TRUE(bob_client);
  EXPECT_EQ(names_of(bob_client->device_list()), (std::vector<std::string>{"Poste Ada de Ada", "Portable Bob"}));
  EXPECT_EQ(names_of(bob.app.send_to->refreshes().back()),
            (std::vector<std::string>{"Poste Ada de Ada", "Portable Bob"}));
  // The same code a second time is refused with the code the page knows.
  auto again = bob.call("redeem_pairing_code", {{"code", code.value()["code"]}});
  EXPECT_EQ(again.message(), "server returned 404 invalid_pairing_code: unknown, used or expired pairing code");

  auto ada_shares = ada.call("list_shares").value();
  auto bob_shares = bob.call("list_shares").value();
  ASSERT_EQ(ada_shares["granted"].size(), 1u);
  EXPECT_EQ(ada_shares["received"], json::array());
  ASSERT_EQ(bob_shares["received"].size(), 1u);
  EXPECT_EQ(bob_shares["granted"], json::array());
  EXPECT_EQ(ada_shares["granted"][0]["email"], "bob@example.com");
  EXPECT_EQ(bob_shares["received"][0]["email"], "ada@example.com");
  EXPECT_EQ(ada_shares["granted"][0]["id"], bob_shares["received"][0]["id"]);
  EXPECT_EQ(bob_shares["received"][0]["deviceName"], "Poste Ada");
  const std::string bob_user = ada_shares["granted"][0]["userId"];

  ada.expect_null("remove_account_shares", {{"userId", bob_user}});
  EXPECT_EQ(ada.call("list_shares").json, R"({"granted":[],"received":[]})");
  EXPECT_EQ(bob.call("list_shares").json, R"({"granted":[],"received":[]})");
  auto bob_devices = bob.call("refresh_devices").value();
  ASSERT_EQ(bob_devices.size(), 1u);
  EXPECT_EQ(bob_devices[0]["name"], "Portable Bob");

  // ---- signing out: with a session, then without one ----
  ada.logout_and_expect_signed_out();
  EXPECT_EQ(server.count("POST", "/v1/auth/logout"), 1u);
  ada.logout_and_expect_signed_out();
  EXPECT_EQ(server.count("POST", "/v1/auth/logout"), 1u);  // nothing to tell the server

  // ---- with this device revoked from another one ----
  ada.expect_null("login", {{"server", url}, {"email", "ada@example.com"}, {"password", "s3cret"},
                            {"deviceName", "Poste Ada"}});
  ASSERT_TRUE(test::wait_for_catch_up(server, 3));
  auto again_client = ada.app.current_client();
  ASSERT_TRUE(again_client);
  const Session second = ada.app.run(again_client->api->session_snapshot());
  again_client.reset();
  TestServer::DeviceSeed phone_seed;
  phone_seed.user_id = ada_user;
  phone_seed.name = "Téléphone";
  const auto phone = server.add_device(phone_seed);
  Session phone_session{url, ada_user, phone.device_id, phone.access_token, phone.refresh_token, UINT64_MAX};
  auto phone_api = api::ApiClient::from_session(phone_session, std::nullopt);
  Status revoked = ada.app.run(phone_api->remove_device(second.device_id));
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  phone_api.reset();
  const auto logouts = server.count("POST", "/v1/auth/logout");
  ada.logout_and_expect_signed_out();
  // The server was asked once and refused; the clean-up happened all the same.
  EXPECT_EQ(server.count("POST", "/v1/auth/logout"), logouts + 1);

  // ---- with the server down ----
  server.stop();
  bob.logout_and_expect_signed_out();
}

// Two calls of one command made at once both run and are answered, each exactly once.
// Names that another account chose reach the page with their bidirectional controls replaced,
// so that none shows its text in another order: a redeemed code's device and owner names, and
// the shares list's.
TEST(EndToEnd, NamesFromAnotherAccountComeWithoutBidirectionalControls) {
  TestServer server;
  server.set_auto_events(false);
  Installation me;
  const auto account = me.app.sign_in(server);
  ASSERT_TRUE(me.app.start_receiver().ok());
  const std::string mallory = server.add_account("m@example.com", "pw", "Mal\u2067lory");
  TestServer::DeviceSeed seed;
  seed.user_id = mallory;
  seed.name = "Facture\u202efdp.exe";
  const std::string device = server.add_device(seed).device_id;
  auto redeemed = me.call("redeem_pairing_code", {{"code", server.add_pairing_code(mallory, {device})}});
  EXPECT_EQ(redeemed.json, R"({"deviceNames":["Facture_fdp.exe"],"ownerName":"Mal_lory","ownerEmail":"m@example.com"})");
  auto shares = me.call("list_shares").value();
  ASSERT_EQ(shares["received"].size(), 1u) << shares.dump();
  EXPECT_EQ(shares["received"][0]["deviceName"], "Facture_fdp.exe");
  EXPECT_EQ(shares["received"][0]["name"], "Mal_lory");
  auto listed = me.call("refresh_devices").value();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  std::set<std::string> labels;
  for (const auto& d : listed) labels.insert(d["label"].get<std::string>());
  EXPECT_EQ(labels, (std::set<std::string>{"This device", "Facture_fdp.exe de Mal_lory"}));
  (void)account;
}

TEST(EndToEnd, TwoCallsAtOnceAnswerOnceEach) {
  TestServer server;
  server.set_auto_events(false);
  Installation me;
  me.app.sign_in(server);
  ASSERT_TRUE(me.app.start_receiver().ok());
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));
  // The first read is held back, so the second overtakes it while the first is under way.
  server.add_fault(Fault::wait(300ms).on("GET", "/v1/account"));
  auto first = me.calls.start("get_account");
  auto second = me.calls.start("get_account");
  auto third = me.calls.start("get_state");
  auto fourth = me.calls.start("get_state");
  for (auto* f : {&first, &second, &third, &fourth}) ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(a.json, R"({"email":"me@example.com","displayName":"Me"})");
  EXPECT_EQ(b.json, a.json);
  EXPECT_EQ(third.get().json, fourth.get().json);
  EXPECT_EQ(server.count("GET", "/v1/account"), 2u);
  EXPECT_EQ(me.calls.answer_counts(), (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace quil::desktop::commands
