/*
 * Drives the receiver through its life against a test server: start from the stored session,
 * connect, stop, restart, and the end of the session when the server revokes the device or refuses
 * a renewal. The checks compare shared state from several sides, namely the current client, the
 * session file, the recorded events and notifications, and the server's own counts. Receiver and
 * server work alongside the test thread, so effects are awaited, and short sleeps give unwanted
 * extra effects time to show. Stopping must leave the session file in place, whereas ending the
 * session removes it. The last test has its own set-up, because it holds an old receiver just
 * before its clean-up while a new one starts.
 */
#include "state/receiver.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/session_store.hpp"
#include "discovery/selection.hpp"

#include "relay/send.hpp"
#include "state/app_state.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quil::test::Fault;

// This device and a second device of the same account on the test server.
class ReceiverTest : public ::testing::Test {
 protected:
  // Declared before the app, so it is destroyed after it: the app can shut its receiver down while
  // the server still exists.
  TestServer server;
  std::unique_ptr<TestApp> app;
  // Replaced by each make_app, so tokens and device id must be read from here after the call, not
  // kept from before.
  TestApp::Account me;
  TestServer::Tokens other;

  // Gives each test a signed-in app whose receiver has not been started; a test that needs other
  // options calls make_app again.
  void SetUp() override { make_app({}); }

  void make_app(TestAppOptions options) {
    // Destroys the old app before the new one is built. Assignment alone would construct the new
    // one first and have both alive for a moment.
    app.reset();
    app = std::make_unique<TestApp>(std::move(options));
    me = app->sign_in(server, "Bureau");
    // An empty device id means that the second device was not added yet, so a second make_app does
    // not add another "Portable".
    if (other.device_id.empty()) {
      other = add_quiet_device(server, me.user_id, "Portable");
    }
  }

  // True once both sides agree: the app has emitted "connected" and the server counts a socket for
  // this device. The search covers all events since the app was built, so after a restart in the
  // same app the old event already satisfies it; such tests wait on the server's sockets instead.
  bool connected() {
    return app->events->wait([](const std::vector<EmittedEvent>& es) {
      for (const auto& e : es)
        if (e.event == "quil-event" && e.payload == R"({"type":"connected"})") return true;
      return false;
    }) && server.wait_for_sockets(me.tokens.device_id, 1, 5s);
  }

  std::vector<std::string> quil_event_types() {
    std::vector<std::string> out;
    for (const auto& p : app->events->payloads("quil-event")) {
      auto v = json::parse(p);
      // Takes the first member's value as the type, which holds because each client event is
      // written with "type" first. Payloads that do not parse are skipped.
      if (v.ok()) out.push_back(v->members().front().second.text());
    }
    return out;
  }
};

TEST_F(ReceiverTest, StartsFromTheStoredSession) {
  auto started = app->start_receiver();
  ASSERT_TRUE(started.ok()) << started.error();
  // The Result tells whether the start failed, and the bool inside whether a receiver runs; a
  // missing session gives ok with false.
  EXPECT_TRUE(*started);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(app->events->wait_for("devices"));
  auto client = app->current_client();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(app->downloads()));

  // listening (with the endpoint's real port) came first, then the live session's events.
  const auto port = client->endpoint.endpoint.local_endpoint()->port();
  auto first = app->events->payloads("quil-event").front();
  EXPECT_EQ(first, R"({"type":"listening","lanAddresses":["127.0.0.1:)" + std::to_string(port) + R"("]})");
  auto types = quil_event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "devicesChanged"), types.end());

  // "devices" carries the views of the client's list; "Send to" was renewed at the start and
  // again before "devices".
  EXPECT_EQ(app->events->payloads("devices").back(), *device_views_json(device_views(client->device_list())));
  // At least two rather than exactly two, since further device changes may renew it again.
  ASSERT_GE(app->send_to->refreshes().size(), 2u);
  EXPECT_EQ(app->send_to->refreshes().front().size(), 2u);
  // The device is advertised on the (fake) LAN with its port.
  bool advertised = false;
  for (const auto& s : app->mdns_network()->services())
    if (s.instance == me.tokens.device_id && s.port == port) advertised = true;
  EXPECT_TRUE(advertised);
  // Starting the receiver does not bring up the window; that is left to the launch handling.
  EXPECT_EQ(app->window->show_count(), 0);
}

TEST_F(ReceiverTest, WithoutASessionNothingStarts) {
  // Signing in has stored a session, so the file must be removed to reach this case.
  std::filesystem::remove(app->state->session_path());
  auto started = app->start_receiver();
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(*started);
  EXPECT_EQ(app->current_client(), nullptr);
  // Not even "listening" goes out, so the session is looked up before anything is announced.
  EXPECT_TRUE(app->events->events().empty());
}

TEST_F(ReceiverTest, AMalformedSessionIsAnError) {
  quil::test::TempDir scratch;
  // The text is valid JSON, but serverUrl is a number. Signing in has already written a session
  // file, and copy_file would fail on an existing target without overwrite_existing.
  std::filesystem::copy_file(scratch.write("s", R"({"serverUrl": 1})"), app->state->session_path(),
                             std::filesystem::copy_options::overwrite_existing);
  auto started = app->start_receiver();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ErrorKind::Json);
  EXPECT_EQ(app->current_client(), nullptr);
}

TEST_F(ReceiverTest, TheAcceptPolicyComesFromTheSettings) {
  // Saved before the start, because the new client takes its policy and folder from the settings
  // at that point. The folder does not exist yet and must be created by the start.
  ASSERT_TRUE(app->state->save_settings({app->dir() / "elsewhere", AcceptPolicy::Ask}).ok());
  ASSERT_TRUE(app->start_receiver().ok());
  auto client = app->current_client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->client_policy(), AcceptPolicy::Ask);
  EXPECT_EQ(client->options.download_dir, app->dir() / "elsewhere");
  EXPECT_TRUE(std::filesystem::is_directory(app->dir() / "elsewhere"));
}

TEST_F(ReceiverTest, ATakenPortFallsBackToAnotherOne) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the open socket keeps it taken until the test
  // ends. The io_context is never run; the socket just needs one.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  TestAppOptions options;
  options.tune = [port](ReceiverTuning& t) {
    t.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  };
  // The address is part of the options given when the app is built, so the app from SetUp has to
  // be replaced.
  make_app(std::move(options));
  auto started = app->start_receiver();
  ASSERT_TRUE(started.ok()) << started.error();
  auto client = app->current_client();
  ASSERT_NE(client, nullptr);
  const auto bound = client->endpoint.endpoint.local_endpoint()->port();
  EXPECT_NE(bound, port);
  // The endpoint must report the port it really got, not the 0 that asks for any port; the
  // "listening" event has to carry the same number.
  EXPECT_NE(bound, 0);
  ASSERT_TRUE(app->events->wait_for("quil-event"));
  EXPECT_EQ(app->events->payloads("quil-event").front(),
            R"({"type":"listening","lanAddresses":["127.0.0.1:)" + std::to_string(bound) + R"("]})");
}

TEST_F(ReceiverTest, ARevocationEndsTheLocalSession) {
  ASSERT_TRUE(app->start_receiver().ok());
  ASSERT_TRUE(connected());
  // Holding the client keeps it alive after the app has dropped it, so its endpoint can still be
  // checked for being closed.
  auto client = app->current_client();
  // The message travels over the device's socket, so the connection has to be up first.
  ASSERT_TRUE(server.push(me.tokens.device_id, R"({"type":"device.revoked","deviceId":")" + me.tokens.device_id + R"("})"));

  // The notification is the last step of the clean-up. Once it is here, the file, event, window
  // and client can be checked without further waits.
  ASSERT_TRUE(app->notifier->wait_for(1));
  EXPECT_FALSE(std::filesystem::exists(app->state->session_path()));
  EXPECT_EQ(app->events->payloads("session"), (std::vector<std::string>{"false"}));
  EXPECT_EQ(app->send_to->remove_count(), 1);
  EXPECT_EQ(app->window->show_count(), 1);
  EXPECT_EQ(app->current_client(), nullptr);
  EXPECT_TRUE(client->endpoint.endpoint.is_closed());
  std::this_thread::sleep_for(100ms);  // nothing more follows
  EXPECT_EQ(app->notifier->notifications(),
            (std::vector<Notification>{{"Quillbarrow", "Cet appareil a été déconnecté de votre compte."}}));
  // The order the user sees: the session ends, the window comes up, then the notification.
  auto names = app->events->names();
  EXPECT_EQ(names.back(), "session");
}

TEST_F(ReceiverTest, StartingTwiceRunsOneReceiver) {
  auto first = app->start_receiver();
  // The second call finds a receiver already running and reports true as well, without starting
  // another.
  auto second = app->start_receiver();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first && *second);
  ASSERT_TRUE(connected());
  // Gives a second receiver, if one had been started by mistake, time to connect and be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.upgrades_accepted(me.tokens.device_id), 1u);
  auto types = quil_event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "listening"), 1);
}

TEST_F(ReceiverTest, ConcurrentStartsRunOneReceiver) {
  // Captures nothing and takes the handle by value, so the coroutine frame owns what it uses after
  // this expression ends. The result sits in an optional because co_spawn hands over a
  // default-constructed value along with an exception, and an optional can always supply one.
  auto start = [](AppHandle h) -> asio::awaitable<std::optional<Result<bool>>> {
    auto starting = start_receiver(std::move(h));
    auto r = co_await std::move(starting);
    co_return std::optional<Result<bool>>(std::move(r));
  };
  std::vector<std::future<std::optional<Result<bool>>>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(asio::co_spawn(asio::make_strand(app->io()), start(app->handle), asio::use_future));
  for (auto& f : starts) {
    auto r = f.get();
    ASSERT_TRUE(r && r->ok());
    // All four callers see true, including those that lost the race to start it.
    EXPECT_TRUE(r->value());
  }
  ASSERT_TRUE(connected());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.upgrades_accepted(me.tokens.device_id), 1u);
}

TEST_F(ReceiverTest, StopThenStartRunsAFreshReceiver) {
  ASSERT_TRUE(app->start_receiver().ok());
  ASSERT_TRUE(connected());
  // Kept until the end of the test, so the second client cannot land at the same address and the
  // comparison of the two pointers stays meaningful.
  auto first = app->current_client();
  app->stop_receiver();
  EXPECT_EQ(app->current_client(), nullptr);
  EXPECT_TRUE(first->endpoint.endpoint.is_closed());
  // The server notices the closed socket a little later than the app closes it, hence the polling.
  EXPECT_TRUE(eventually([&] { return server.socket_count(me.tokens.device_id) == 0; }));
  // Stopping keeps the session.
  EXPECT_TRUE(std::filesystem::exists(app->state->session_path()));
  EXPECT_EQ(app->events->count("session"), 0u);

  ASSERT_TRUE(app->start_receiver().ok());
  auto second = app->current_client();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->endpoint.endpoint.is_closed());
  // The "connected" event of the first run is still in the list, so the server's socket count is
  // what shows the second connection.
  EXPECT_TRUE(server.wait_for_sockets(me.tokens.device_id, 1, 5s));
  // The count adds up over the whole test: one connection for each of the two runs.
  EXPECT_EQ(server.upgrades_accepted(me.tokens.device_id), 2u);
}

TEST_F(ReceiverTest, ARefusedRenewalEndsTheLocalSession) {
  ASSERT_TRUE(app->start_receiver().ok());
  ASSERT_TRUE(connected());
  // The access token stops working and the server no longer renews it.
  server.add_fault(Fault::answer(401, R"({"error":"invalid_refresh_token","message":"gone"})")
                       .on("POST", "/v1/auth/refresh")
                       .repeat(10));
  server.revoke_access_token(me.tokens.access_token);
  // The token is revoked first and the socket dropped after it. The reconnection then meets a dead
  // token and must try the renewal, which the server refuses.
  server.drop_sockets(me.tokens.device_id);
  ASSERT_TRUE(app->notifier->wait_for(1, 10s));
  EXPECT_FALSE(std::filesystem::exists(app->state->session_path()));
  EXPECT_EQ(app->events->payloads("session"), (std::vector<std::string>{"false"}));
  EXPECT_EQ(app->current_client(), nullptr);
  EXPECT_EQ(app->notifier->notifications().front().body, "Cet appareil a été déconnecté de votre compte.");
}

TEST_F(ReceiverTest, AStoppedClientNoLongerWritesTheSessionFile) {
  ASSERT_TRUE(app->start_receiver().ok());
  ASSERT_TRUE(connected());
  auto client = app->current_client();
  ASSERT_NE(client, nullptr);
  // Looked up while the client is connected, because the send further down happens after the
  // receiver has stopped.
  auto target = client->find_device("Portable");
  ASSERT_TRUE(target.ok());

  // The user logs out: the receiver stops and the local session ends.
  app->stop_receiver();
  // Stopping leaves the session file on disk; this call is what removes it.
  app->run(end_local_session(app->handle));
  ASSERT_FALSE(std::filesystem::exists(app->state->session_path()));

  // A send task that still holds the client must renew its token.
  server.revoke_access_token(me.tokens.access_token);
  const auto file = std::filesystem::path(app->dir()) / "late.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(70000, 'x');
  }
  auto item = discovery::file_entry_from_path(file);
  ASSERT_TRUE(item.ok());
  // Sends with the old client, which is no longer the app's current one. RelayOnly takes the file
  // through the server, where the revoked token is refused and has to be renewed.
  auto sent = app->run(relay::send_file(client, *target, *item, std::nullopt, [](std::uint64_t, std::uint64_t) {},
                                        relay::SendRoute::RelayOnly));
  ASSERT_TRUE(sent.ok()) << sent.error();
  // Shows that a renewal really took place. Without it, the missing file below would prove
  // nothing, since there would have been no new token to write.
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_FALSE(std::filesystem::exists(app->state->session_path()));
}

// A restart (a new download folder) while a send still holds the client it started with: both
// keep one token holder, so the server's rotation of the refresh token refuses neither.
TEST_F(ReceiverTest, ARestartKeepsOneTokenHolderForASendThatOutlivesIt) {
  ASSERT_TRUE(app->start_receiver().ok());
  ASSERT_TRUE(connected());
  // Plays the part of a send that began before the restart; keeping this pointer keeps the old
  // client usable.
  auto before = app->current_client();
  ASSERT_NE(before, nullptr);
  auto target = before->find_device("Portable");
  ASSERT_TRUE(target.ok());
  app->stop_receiver();
  ASSERT_TRUE(app->start_receiver().ok());
  auto after = app->current_client();
  ASSERT_NE(after, nullptr);
  // The restart builds a new client, so what the two have in common is the token holder and not
  // the client object.
  ASSERT_NE(after, before);
  ASSERT_TRUE(server.wait_for_sockets(me.tokens.device_id, 1, 5s));

  // The access token stops working while the send is under way: the send renews it.
  server.revoke_access_token(me.tokens.access_token);
  const auto file = std::filesystem::path(app->dir()) / "long.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(70000, 'x');
  }
  auto item = discovery::file_entry_from_path(file);
  ASSERT_TRUE(item.ok());
  // The old client performs the renewal, which rotates the refresh token on the server. A separate
  // copy of the tokens in the new client would now be out of date.
  auto sent = app->run(relay::send_file(before, *target, *item, std::nullopt, [](std::uint64_t, std::uint64_t) {},
                                        relay::SendRoute::RelayOnly));
  ASSERT_TRUE(sent.ok()) << sent.error();

  // The running receiver's next request goes through with the renewed session, and the file
  // holds it.
  auto devices = app->run(after->api->fetch_devices());
  ASSERT_TRUE(devices.ok()) << devices.error();
  // Still one renewal after both clients have made requests: the running receiver used the renewed
  // token instead of asking for its own.
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  auto stored = crypto::load_session(app->state->session_path());
  ASSERT_TRUE(stored.ok() && stored.value());
  // The token on disk must be the rotated one, or the next start would load a session that the
  // server refuses.
  EXPECT_TRUE(server.refresh_token_valid(stored.value()->refresh_token));
  // Leaves time for a refused token to end the session by mistake before the two checks that
  // nothing did.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app->events->count("session"), 0u);
  EXPECT_TRUE(app->notifier->notifications().empty());
}

TEST_F(ReceiverTest, AServerThatIsDownAtStartIsRetried) {
  // The first two device-list loads fail as an unreachable server would.
  server.add_fault(Fault::cut_off().on("GET", "/v1/devices").repeat(2));
  app->run(handle_launch_request(app->handle, parse_command_line({"quillbarrow", "--minimized"})));
  // The user sees the window (no receiver yet); the receiver comes up by itself.
  EXPECT_EQ(app->window->show_count(), 1);
  ASSERT_TRUE(connected());
  EXPECT_NE(app->current_client(), nullptr);
  // Two failed loads and at least one that succeeds; later loads may add to the count.
  EXPECT_EQ(server.count("GET", "/v1/devices") >= 3, true);
  EXPECT_EQ(app->events->count("session"), 0u);
}

TEST_F(ReceiverTest, ARevokedDeviceAtStartEndsTheLocalSession) {
  // A clear refusal from the server, unlike the cut connection in the test above: it must end the
  // session at once instead of being retried.
  server.add_fault(Fault::answer(401, R"({"error":"device_revoked","message":"revoked"})").on("GET", "/v1/devices"));
  app->run(handle_launch_request(app->handle, parse_command_line({"quillbarrow", "--minimized"})));
  // Read without waiting: the file is removed, the event sent and the notification shown before
  // the launch call returns.
  EXPECT_FALSE(std::filesystem::exists(app->state->session_path()));
  EXPECT_EQ(app->events->payloads("session"), (std::vector<std::string>{"false"}));
  EXPECT_EQ(app->notifier->notifications(),
            (std::vector<Notification>{{"Quillbarrow", "Cet appareil a été déconnecté de votre compte."}}));
  EXPECT_EQ(app->current_client(), nullptr);
}

}  // namespace
}  // namespace quil::desktop::test

namespace quil::desktop::test {
namespace {

// A receiver whose session the server ended, but whose clean-up comes only after the user has
// signed in again: the clean-up must leave the new receiver and its "session.json" alone.
TEST(ReceiverRace, ALateCleanUpLeavesANewerReceiverAlone) {
  TestServer server;
  // The two promises form a gate: ended reports that the old receiver has reached its hook, and go
  // lets it continue to its clean-up.
  std::promise<void> ended;
  std::promise<void> go;
  // A shared future can be copied, so the hook can hold its own copy; a plain future would make
  // the lambda move-only.
  auto go_future = go.get_future().share();
  std::atomic<int> calls{0};
  TestAppOptions options;
  // The hook refers to locals of this test. They are declared before the app and so outlive it,
  // which matters because a receiver can still end while the app is being destroyed.
  options.tune = [&](ReceiverTuning& t) {
    t.on_receiver_ended = [&, go_future] {
      // Just the first receiver to end is held. The new one passes straight through when it ends
      // later, and ended is set once, as a second set_value would throw.
      if (calls++ == 0) {
        ended.set_value();
        // The limit lets the old task go on when an assertion leaves the test before go is set.
        go_future.wait_for(10s);
      }
    };
  };
  TestApp app(options);
  auto first = app.sign_in(server, "Bureau");
  ASSERT_TRUE(app.start_receiver().ok());
  auto old_client = app.current_client();
  ASSERT_TRUE(server.wait_for_sockets(first.tokens.device_id, 1, 5s));
  ASSERT_TRUE(server.push(first.tokens.device_id,
                          R"({"type":"device.revoked","deviceId":")" + first.tokens.device_id + R"("})"));
  // From here on the old receiver has ended but has not cleaned up, which is the moment the new
  // sign-in has to fall into.
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);

  // Meanwhile the user signs in again (a new device of the same account) and its receiver
  // starts. The old task still sits before its clean-up.
  auto second = app.sign_in(server, "Bureau", first.user_id);
  // The text of the new session file, kept to show at the end that the late clean-up neither
  // removed nor rewrote it.
  const auto fresh_session = quil::test::read_file(app.state->session_path());
  auto login = [](AppHandle h) -> boost::asio::awaitable<std::optional<Result<bool>>> {
    // What a login does: stop whatever runs, make the new session (on disk) the session's,
    // then start.
    auto stopping = stop_receiver(h);
    co_await std::move(stopping);
    auto loaded = api::ApiClient::load_saved_session(h.state->session_path(), h.state->receiver_tuning().api);
    if (!loaded.ok() || !loaded.value()) co_return std::nullopt;
    // The new session has to be in place before the start, which would otherwise go on with the
    // tokens of the revoked device.
    auto replacing = replace_session(h, loaded.value());
    co_await std::move(replacing);
    auto starting = start_receiver(h);
    auto r = co_await std::move(starting);
    co_return std::optional<Result<bool>>(std::move(r));
  };
  auto started = app.run(login(app.handle));
  // Checks three layers in turn: the optional is empty if no session could be loaded, the Result
  // carries a failed start, and the bool says whether a receiver runs.
  ASSERT_TRUE(started && started->ok() && started->value());
  auto new_client = app.current_client();
  ASSERT_NE(new_client, old_client);
  ASSERT_TRUE(server.wait_for_sockets(second.tokens.device_id, 1, 5s));

  go.set_value();
  // The old task now runs its clean-up; the pause gives it time to do harm before the state is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.current_client(), new_client);
  EXPECT_FALSE(new_client->endpoint.endpoint.is_closed());
  EXPECT_EQ(quil::test::read_file(app.state->session_path()), fresh_session);
  // Stays at zero although the first session was ended by the server: by the time of the clean-up
  // a newer session is in place, so the user is told nothing and "Send to" is kept.
  EXPECT_EQ(app.events->count("session"), 0u);
  EXPECT_TRUE(app.notifier->notifications().empty());
  EXPECT_EQ(app.send_to->remove_count(), 0);
}

}  // namespace
}  // namespace quil::desktop::test
