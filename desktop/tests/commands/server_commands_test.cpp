// Every command that talks to the server, run through the real router against the test
// server with the real state of a signed-in device: the requests the server saw (method,
// path, body) and the JSON answer. The server's own pushes are off, so the requests seen are
// the command's alone.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using nlohmann::json;
using quil::test::Fault;
using quil::test::RecordedRequest;
using quil::test::TestServer;

// A request as the cases compare it: method and path alone. The defaulted comparison lets whole
// vectors be compared, so a missing, extra or reordered request fails the case.
struct Seen {
  std::string method;
  std::string path;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.method << " " << s.path; }

// One command call and what it must cause. The payload and the expectations are functions, not
// values, because some identifiers exist only once earlier cases have run: share_id is filled by
// the answer check of "shares listed" and read by the removal after it. The payload is built
// before the call, the expected requests and body after the answer check.
struct Case {
  std::string label;
  std::string name;
  std::function<std::string()> payload;            // built when the case runs
  std::function<std::vector<Seen>()> requests;      // what the server must see, in order
  std::function<json()> body;                       // the first request's body; discarded: none
  std::function<void(const test::Answer&)> answer;  // checks the answer
};

// The server's record without the live session's WebSocket request, which the receiver makes on
// its own and which could fall into the middle of a case.
std::vector<RecordedRequest> command_requests(const TestServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path != "/v1/ws") out.push_back(r);
  return out;
}

json no_body() { return json(json::value_t::discarded); }

// The cases form one story against one server and one device, so their order matters: the rename
// to "Bureau" shows in the later pairing codes, the redeemed code creates the share that is then
// listed and removed, and an account registered on the way is signed in to and deleted at the end.
// A new case has to fit the state the earlier ones leave.
TEST(ServerCommands, SendTheRequestsAndAnswerTheRecords) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  const auto me = app.sign_in(server, "This device");
  const std::string my_user = me.user_id;
  const std::string my_device = me.tokens.device_id;
  // A second device of the signed-in user, which the rename, pairing, sharing and revocation cases
  // work on while this device stays signed in.
  TestServer::DeviceSeed laptop_seed;
  laptop_seed.user_id = my_user;
  laptop_seed.name = "Laptop";
  const std::string laptop = server.add_device(laptop_seed).device_id;
  const std::string bob = server.add_account("bob@example.com", "bobpw", "Bob");
  TestServer::DeviceSeed bob_seed;
  bob_seed.user_id = bob;
  bob_seed.name = "Bob phone";
  const std::string bob_phone = server.add_device(bob_seed).device_id;
  auto started = app.start_receiver();
  ASSERT_TRUE(started.ok()) << started.error();
  // The receiver makes requests of its own while starting. Waiting here lets them end before the
  // first case clears the record; otherwise they could be counted as that case's.
  ASSERT_TRUE(test::wait_for_catch_up(server, 1));

  CommandRouter router(app.handle);
  test::Caller calls(router);
  const std::string url = server.url();
  std::string share_id;
  std::string bob_code;

  // Expects exactly one request. The strings are captured by value, since the returned function
  // runs long after the helper's arguments are gone.
  const auto only = [](std::string m, std::string p) {
    return [m, p] { return std::vector<Seen>{{m, p}}; };
  };
  // Expects the command's request followed by a fresh read of the device list, as after a
  // successful change to devices or shares. The refused variants of these commands use only()
  // instead: a failure must not reload.
  const auto then_reload = [](std::string m, std::string p) {
    return [m, p] { return std::vector<Seen>{{m, p}, {"GET", "/v1/devices"}}; };
  };
  const auto is_null = [](const test::Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
  };
  const auto fails_with = [](std::string message) {
    return [message](const test::Answer& a) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.message(), message);
    };
  };
  const auto fixed = [](std::string p) { return [p] { return p; }; };

  std::vector<Case> cases = {
      {"account read", "get_account", fixed("{}"), only("GET", "/v1/account"), no_body,
       [](const test::Answer& a) { EXPECT_EQ(a.json, R"({"email":"me@example.com","displayName":"Me"})"); }},
      {"display name trimmed", "set_display_name", fixed(R"({"name":" \t Ada Lovelace \u2003"})"),
       only("PATCH", "/v1/account"), [] { return json{{"displayName", "Ada Lovelace"}}; },
       [](const test::Answer& a) {
         EXPECT_EQ(a.json, R"({"email":"me@example.com","displayName":"Ada Lovelace"})");
       }},
      {"devices reloaded", "refresh_devices", fixed("{}"), only("GET", "/v1/devices"), no_body,
       [&](const test::Answer& a) {
         ASSERT_TRUE(a.ok) << a.json;
         auto list = a.value();
         ASSERT_EQ(list.size(), 2u) << a.json;
         EXPECT_EQ(list[0]["id"], my_device);
         EXPECT_EQ(list[0]["current"], true);
         // Searched as text, not by key, which also pins the order of the keys. A device that has
         // not connected is offline with a null lastSeenAt, and the user's own device has null
         // owner fields.
         EXPECT_NE(a.json.find(R"({"id":")" + laptop +
                               R"(","name":"Laptop","platform":"windows","online":false,"current":false,)"
                               R"("lastSeenAt":null,"shared":false,"ownerEmail":null,"ownerName":null,)"
                               R"("label":"Laptop"})"),
                   std::string::npos)
             << a.json;
       }},
      {"rename trimmed", "rename_device",
       [&] { return json{{"deviceId", laptop}, {"name", "  Bureau\n"}}.dump(); },
       [&] { return then_reload("PATCH", "/v1/devices/" + laptop)(); }, [] { return json{{"name", "Bureau"}}; },
       is_null},
      {"rename refused", "rename_device", fixed(R"({"deviceId":"nope","name":"x"})"),
       only("PATCH", "/v1/devices/nope"), [] { return json{{"name", "x"}}; },
       fails_with("server returned 404 not_found: no such device")},
      {"pairing code, no lifetime", "create_pairing_code",
       [&] { return json{{"deviceIds", json::array({laptop})}, {"ttlMinutes", 0}}.dump(); }, only("POST", "/v1/pairing-codes"),
       [&] { return json{{"deviceIds", json::array({laptop})}, {"ttlMinutes", 0}}; },
       [](const test::Answer& a) {
         ASSERT_TRUE(a.ok) << a.json;
         auto v = a.value();
         EXPECT_TRUE(v["code"].is_string());
         EXPECT_TRUE(v["expiresAt"].is_string());
         // This is the name given by the earlier rename, so the answer must not use the one known
         // at sign-in.
         EXPECT_EQ(v["deviceNames"], json::array({"Bureau"}));
         EXPECT_EQ(a.json.rfind(R"({"code":)", 0), 0u) << a.json;
         EXPECT_NE(a.json.find(R"(,"deviceNames":["Bureau"]})"), std::string::npos) << a.json;
       }},
      {"pairing code, longest lifetime", "create_pairing_code",
       [&] { return json{{"deviceIds", json::array({my_device, laptop})}, {"ttlMinutes", 4294967295u}}.dump(); },
       only("POST", "/v1/pairing-codes"),
       [&] { return json{{"deviceIds", json::array({my_device, laptop})}, {"ttlMinutes", 4294967295u}}; },
       [](const test::Answer& a) {
         ASSERT_TRUE(a.ok) << a.json;
         // The lifetime sent is 4294967295, the largest 32-bit unsigned value, and has to pass
         // through unchanged. The names follow the order of the ids in the request.
         EXPECT_EQ(a.value()["deviceNames"], json::array({"This device", "Bureau"}));
       }},
      {"redeem trimmed", "redeem_pairing_code",
       [&] {
         // The code is made just before the call and kept for the body check, which expects it
         // without the blanks added around it.
         bob_code = server.add_pairing_code(bob, {bob_phone});
         return json{{"code", "  " + bob_code + " \n"}}.dump();
       },
       then_reload("POST", "/v1/pairing-codes/redeem"), [&] { return json{{"code", bob_code}}; },
       [&](const test::Answer& a) {
         EXPECT_EQ(a.json, R"({"deviceNames":["Bob phone"],"ownerName":"Bob","ownerEmail":"bob@example.com"})");
       }},
      {"redeem refused", "redeem_pairing_code", fixed(R"({"code":"ZZZZ"})"),
       only("POST", "/v1/pairing-codes/redeem"), [] { return json{{"code", "ZZZZ"}}; },
       fails_with("server returned 404 invalid_pairing_code: unknown, used or expired pairing code")},
      {"shares listed", "list_shares", fixed("{}"), only("GET", "/v1/shares"), no_body,
       [&](const test::Answer& a) {
         ASSERT_TRUE(a.ok) << a.json;
         auto v = a.value();
         EXPECT_EQ(v["granted"], json::array());
         ASSERT_EQ(v["received"].size(), 1u);
         const auto shares = server.shares();
         ASSERT_EQ(shares.size(), 1u);
         // The share came from redeeming Bob's code. Its id is taken from the server's own record
         // for the removal case that follows.
         share_id = shares[0]["id"];
         // createdAt cannot be known in advance, so it is copied from the answer; the rest, key
         // order included, is compared literally.
         EXPECT_EQ(a.json, R"({"granted":[],"received":[{"id":")" + share_id + R"(","deviceId":")" + bob_phone +
                               R"(","deviceName":"Bob phone","userId":")" + bob +
                               R"(","email":"bob@example.com","name":"Bob","createdAt":")" +
                               v["received"][0]["createdAt"].get<std::string>() + R"("}]})");
       }},
      {"devices shared, in order with repeats", "set_shared_devices",
       [&] { return json{{"userId", bob}, {"deviceIds", json::array({laptop, my_device, laptop})}}.dump(); },
       [&] { return then_reload("PUT", "/v1/shares/accounts/" + bob)(); },
       [&] { return json{{"deviceIds", json::array({laptop, my_device, laptop})}}; }, is_null},
      {"share removed", "remove_share", [&] { return json{{"shareId", share_id}}.dump(); },
       [&] { return then_reload("DELETE", "/v1/shares/" + share_id)(); }, no_body, is_null},
      {"share removal refused", "remove_share", fixed(R"({"shareId":"s-none"})"),
       only("DELETE", "/v1/shares/s-none"), no_body, fails_with("server returned 404 not_found: no such share")},
      {"account shares removed", "remove_account_shares", [&] { return json{{"userId", bob}}.dump(); },
       [&] { return then_reload("DELETE", "/v1/shares/accounts/" + bob)(); }, no_body, is_null},
      {"identifier kept in one segment", "remove_account_shares", fixed(R"({"userId":"../account"})"),
       only("DELETE", "/v1/shares/accounts/..%2Faccount"), no_body,
       fails_with("server returned 404 not_found: no such account")},
      {"device revoked", "revoke_device", [&] { return json{{"deviceId", laptop}}.dump(); },
       [&] { return then_reload("DELETE", "/v1/devices/" + laptop)(); }, no_body, is_null},
      {"account deletion refused", "delete_account", fixed(R"({"password":" pw "})"),
       only("DELETE", "/v1/account"), [] { return json{{"password", " pw "}}; },
       fails_with("server returned 403 forbidden: wrong password")},
      {"registration, blanks left out", "register",
       [&] {
         // The address loses its blanks and trailing slash and the e-mail its blanks, while the
         // password keeps its own. An invite code of blanks and a null display name are left out
         // of the body, not sent empty.
         return json{{"server", "  " + url + "/ "}, {"email", " new@example.com\t"}, {"password", " p w "},
                     {"inviteCode", "   "}, {"displayName", nullptr}}
             .dump();
       },
       only("POST", "/v1/auth/register"), [] { return json{{"email", "new@example.com"}, {"password", " p w "}}; },
       is_null},
      {"registration with invite and name", "register",
       [&] {
         return json{{"server", url}, {"email", "other@example.com"}, {"password", "pw2"},
                     {"inviteCode", " WELCOME "}, {"displayName", " Zoé "}}
             .dump();
       },
       only("POST", "/v1/auth/register"),
       [] {
         // The order written here does not matter: nlohmann::json sorts object keys, so dump()
         // gives the same text for any order.
         return json{{"displayName", "Zoé"}, {"email", "other@example.com"}, {"inviteCode", "WELCOME"},
                     {"password", "pw2"}};
       },
       is_null},
      {"registration refused", "register",
       [&] { return json{{"server", url}, {"email", "new@example.com"}, {"password", "x"}}.dump(); },
       only("POST", "/v1/auth/register"), [] { return json{{"email", "new@example.com"}, {"password", "x"}}; },
       fails_with("server returned 409 email_taken: an account with this e-mail address exists")},
      {"logout refused as revoked", "logout",
       [&] {
         // The fault is added while the payload is built, so it is in place only from this case on
         // and meets this logout's request.
         server.add_fault(Fault::answer(401, R"({"error":"device_revoked","message":"revoked"})")
                              .on("POST", "/v1/auth/logout"));
         return std::string("{}");
       },
       // No renewal and no second try: the device is signed out at once.
       only("POST", "/v1/auth/logout"), no_body, is_null},
      {"logout without a session", "logout", fixed("{}"), [] { return std::vector<Seen>{}; }, no_body, is_null},
      {"account read without a session", "get_account", fixed("{}"), [] { return std::vector<Seen>{}; }, no_body,
       fails_with("Non connecté")},
      {"login refused", "login",
       [&] { return json{{"server", url}, {"email", "me@example.com"}, {"password", "nope"}, {"deviceName", "PC"}}.dump(); },
       only("POST", "/v1/auth/login"),
       [&] {
         return json{{"device",
                      {{"encPublicKey", app.state->identity()->enc_public_key_text()},
                       {"name", "PC"},
                       {"platform", "linux"},
                       {"signPublicKey", app.state->identity()->sign_public_key_text()}}},
                     {"email", "me@example.com"},
                     {"password", "nope"}};
       },
       fails_with("server returned 401 invalid_credentials: wrong e-mail address or password")},
      {"login", "login",
       [&] {
         // This account was registered earlier with the password " p w ", so signing in succeeds
         // only if both commands treat its blanks alike, and the body check shows that they are
         // kept. The two slashes after the address must go.
         return json{{"server", " " + url + "// "}, {"email", "  new@example.com "}, {"password", " p w "},
                     {"deviceName", " \t "}}
             .dump();
       },
       // The receiver's start reads the devices, its live session reads them again and then
       // the waiting transfers.
       [] {
         return std::vector<Seen>{{"POST", "/v1/auth/login"},
                                  {"GET", "/v1/devices"},
                                  {"GET", "/v1/devices"},
                                  {"GET", "/v1/transfers"}};
       },
       [&] {
         // Unlike the optional fields of a registration, a device name of blanks is still sent, as
         // an empty string.
         return json{{"device",
                      {{"encPublicKey", app.state->identity()->enc_public_key_text()},
                       {"name", ""},
                       {"platform", "linux"},
                       {"signPublicKey", app.state->identity()->sign_public_key_text()}}},
                     {"email", "new@example.com"},
                     {"password", " p w "}};
       },
       is_null},
      {"account deleted", "delete_account", fixed(R"({"password":" p w "})"), only("DELETE", "/v1/account"),
       [] { return json{{"password", " p w "}}; }, is_null},
  };

  server.add_invite_code("WELCOME");
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Building the payload may also prepare the server (a pairing code, a fault), so it comes
    // first; clearing the record afterwards leaves only what the command causes.
    const std::string payload = c.payload();
    server.clear_requests();
    auto a = calls.call(c.name, payload);
    ASSERT_TRUE(a.answered);
    // Only an accepted sign-in starts the receiver, and its requests must be complete before they
    // are read below. A refused one would have nothing to wait for.
    if (c.name == "login" && a.ok) {
      ASSERT_TRUE(test::wait_for_catch_up(server, 1));
    }
    // An ASSERT inside this function leaves only the function, so the request checks below still
    // run.
    c.answer(a);
    const auto got = command_requests(server);
    std::vector<Seen> seen;
    for (const auto& r : got) seen.push_back({r.method, r.path});
    EXPECT_EQ(seen, c.requests());
    const json expected_body = c.body();
    if (!got.empty()) {
      if (expected_body.is_discarded()) {
        EXPECT_EQ(got[0].body, "");
      } else {
        EXPECT_EQ(got[0].body, expected_body.dump());  // keys in their fixed order
      }
      if (!expected_body.is_discarded()) {
        EXPECT_EQ(got[0].header("content-type"), "application/json");
      }
    }
  }
  // The deleted account signed this device out.
  EXPECT_FALSE(std::filesystem::exists(app.state->session_path()));
  EXPECT_EQ(app.current_client(), nullptr);
  EXPECT_EQ(app.events->payloads("session").back(), "false");
}

}  // namespace
}  // namespace quil::desktop::commands
