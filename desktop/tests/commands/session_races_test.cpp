// The session commands against the receiver's own work, through the real router with the test
// server: a sign-in, registration or sign-out while the launch's start is being retried, a start
// that waits on the server while the page asks for the state, and the removal of this very
// device.
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "crypto/session_store.hpp"
#include "state/launch.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands {
namespace {

using namespace std::chrono_literals;
using desktop::test::eventually;
using desktop::test::TestApp;
using nlohmann::json;
using quil::test::Fault;
using quil::test::TestServer;

// The session the running client holds (empty without a client).
Session running_session(TestApp& app) {
  auto client = app.current_client();
  if (!client) return {};
  return app.run(client->api->session_snapshot());
}

std::string stored_user(TestApp& app) {
  auto loaded = crypto::load_session(app.state->session_path());
  if (!loaded.ok() || !loaded.value()) return "<none>";
  return loaded.value()->user_id;
}

// The launch's start fails while the server cannot be reached, and is retried; the command
// comes in meanwhile and, while its own request waits on the server, the server comes back,
// so a retry would succeed. Whatever runs afterwards is the session on disk.
TEST(SessionRaces, ASignInOrOutDuringTheStartRetryLeavesTheSessionOnDisk) {
  struct Case {
    std::string command;
    std::string path;  // the command's own request, held on the server a while ("": none)
    // Checks after the command answered and a retry had every chance to run.
    std::function<void(TestApp&, const std::string& old_user, const std::string& new_user)> check;
  };
  const std::vector<Case> cases = {
      {"login", "/v1/auth/login",
       [](TestApp& app, const std::string&, const std::string& new_user) {
         EXPECT_EQ(stored_user(app), new_user);
         EXPECT_EQ(running_session(app).user_id, new_user);
       }},
      {"register", "/v1/auth/register",
       [](TestApp& app, const std::string& old_user, const std::string&) {
         // The old session stays stored, but nothing starts behind the sign-in form.
         EXPECT_EQ(stored_user(app), old_user);
         EXPECT_EQ(app.current_client(), nullptr);
       }},
      {"logout", "",
       [](TestApp& app, const std::string&, const std::string&) {
         EXPECT_EQ(stored_user(app), "<none>");
         EXPECT_EQ(app.current_client(), nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TestServer server;
    server.set_auto_events(false);
    TestApp app(test::quiet_receiver());
    const std::string old_user = app.sign_in(server, "Bureau").user_id;
    const std::string new_user = server.add_account("new@example.com", "pw2", "Nouveau");
    CommandRouter router(app.handle);
    test::Caller calls(router);

    server.add_fault(Fault::cut_off().on("GET", "/v1/devices").repeat(1000000));
    app.run(handle_launch_request(app.handle, parse_command_line({"quillbarrow"})));
    ASSERT_EQ(app.current_client(), nullptr);
    ASSERT_TRUE(eventually([&] { return server.count("GET", "/v1/devices") >= 2; }));  // retried

    std::string payload = "{}";
    if (c.command == "login")
      payload = json{{"server", server.url()}, {"email", "new@example.com"}, {"password", "pw2"},
                     {"deviceName", "Bureau"}}
                    .dump();
    if (c.command == "register")
      payload = json{{"server", server.url()}, {"email", "other@example.com"}, {"password", "pw3"}}.dump();
    if (!c.path.empty()) server.add_fault(Fault::wait(1500ms).on("POST", c.path));
    auto answer = calls.start(c.command, payload);
    if (!c.path.empty()) {
      ASSERT_TRUE(eventually([&] { return server.count("POST", c.path) == 1; }));
    }
    // The server is back: the retries' next attempt (at most 400 ms apart) would start.
    server.clear_faults();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto a = answer.get();
    EXPECT_EQ(a.json, "null") << a.json;

    std::this_thread::sleep_for(900ms);
    c.check(app, old_user, new_user);
    if (c.command == "login") {
      // The page sees the new account, and its renewals keep the new session on disk.
      auto state = calls.call("get_state").value();
      EXPECT_EQ(state["loggedIn"], true);
      EXPECT_EQ(state["deviceId"], running_session(app).device_id);
      EXPECT_NE(state["deviceId"], "");
    }
  }
}

// A start held up by a server that does not answer keeps no command of the page waiting.
TEST(SessionRaces, AStartWaitingOnTheServerHoldsNoCommandBack) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  app.sign_in(server, "Bureau");
  CommandRouter router(app.handle);
  test::Caller calls(router);

  server.add_fault(Fault::wait(4s).on("GET", "/v1/devices"));
  auto start = [](AppHandle h) -> boost::asio::awaitable<std::optional<Result<bool>>> {
    auto starting = desktop::start_receiver(std::move(h));
    auto r = co_await std::move(starting);
    co_return std::optional<Result<bool>>(std::move(r));
  };
  auto started = boost::asio::co_spawn(app.io(), start(app.handle), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return server.count("GET", "/v1/devices") == 1; }));

  auto state = calls.start("get_state");
  auto text = calls.start("send_text", R"({"deviceId":"x","text":"bonjour"})");
  ASSERT_EQ(state.wait_for(1500ms), std::future_status::ready) << "get_state waited for the start";
  EXPECT_EQ(state.get().value()["loggedIn"], false);
  ASSERT_EQ(text.wait_for(1500ms), std::future_status::ready) << "send_text waited for the start";
  EXPECT_EQ(text.get().message(), "Non connecté");

  // The start still ends as it would have.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  auto r = started.get();
  ASSERT_TRUE(r && r->ok());
  EXPECT_TRUE(r->value());
  EXPECT_NE(app.current_client(), nullptr);
}

// Removing this device from the account signs out here without an error: the answer is null
// and "session" brings the sign-in screen back.
TEST(SessionRaces, RemovingThisDeviceSignsOutWithoutAnError) {
  TestServer server;
  TestApp app;
  const auto me = app.sign_in(server, "Bureau");
  desktop::test::add_quiet_device(server, me.user_id, "Portable");
  ASSERT_TRUE(app.start_receiver().ok());
  ASSERT_TRUE(server.wait_for_sockets(me.tokens.device_id, 1, 5s));
  CommandRouter router(app.handle);
  test::Caller calls(router);

  auto a = calls.call("revoke_device", json{{"deviceId", me.tokens.device_id}}.dump());
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  ASSERT_TRUE(app.events->wait_for("session"));
  std::this_thread::sleep_for(300ms);  // whatever the live session reports comes by now
  EXPECT_EQ(app.events->payloads("session"), (std::vector<std::string>{"false"}));
  EXPECT_FALSE(std::filesystem::exists(app.state->session_path()));
  EXPECT_EQ(app.current_client(), nullptr);
  EXPECT_EQ(app.send_to->remove_count(), 1);
  EXPECT_EQ(server.device(me.tokens.device_id).value()["revoked"], true);
  EXPECT_EQ(calls.call("get_state").value()["loggedIn"], false);
}

}  // namespace
}  // namespace quil::desktop::commands
