// The test server's live-session WebSocket and its own server messages, driven through the
// project's WebSocket client and ApiClient.
#include "server/test_server.hpp"

#include "api/api_client.hpp"
#include "api/run_async.hpp"
#include "api/ws_client.hpp"
#include "crypto/identity.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quil::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::WsConnection;
using api::WsEvent;

// Each test gets a fresh server with one account and one device. `ioc` drives only the client
// side: the server runs on its own threads, so a client coroutine may block in a wait_for_ call
// while the server goes on working.
struct WsFixture : ::testing::Test {
  asio::io_context ioc;
  TestServer server;
  std::string user;
  TestServer::Tokens dev;

  void SetUp() override {
    // With the server's own messages off, the frames a test reads are those it pushed itself; the
    // relay test turns them on again.
    server.set_auto_events(false);
    user = server.add_account("ada@example.com", "pw", "Ada");
    TestServer::DeviceSeed seed;
    seed.user_id = user;
    dev = server.add_device(seed);
  }

  // Connects, runs `body` with the open connection; gives what it returns.
  template <typename T>
  T with_socket(const std::string& token, std::function<asio::awaitable<T>(WsConnection&)> body) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's frame. Captures would belong to the lambda object, which is gone once this
    // statement ends, before the coroutine has run. `body` is kept in the frame for the same
    // reason, as the task it makes may refer to its captures.
    auto run = [](std::string url, std::string token,
                  std::function<asio::awaitable<T>(WsConnection&)> body) -> asio::awaitable<T> {
      auto parsed = api::parse_ws_url(url);
      auto connect = WsConnection::connect(parsed.value(), "Bearer " + token);
      auto conn = co_await std::move(connect);
      // T has no room for an error, so a failed connect throws; a test that expects a refusal uses
      // try_connect.
      if (!conn.ok()) throw std::runtime_error(conn.error().display());
      auto task = body(*conn.value());
      co_return co_await std::move(task);
    }(server.ws_url(), token, std::move(body));
    return run_async(ioc, std::move(run), 1);
  }

  // Connects and drops the connection at once.
  Status try_connect(const std::string& token) {
    auto run = [](std::string url, std::string token) -> asio::awaitable<Status> {
      auto connect = WsConnection::connect(api::parse_ws_url(url).value(), "Bearer " + token);
      auto conn = co_await std::move(connect);
      // The handshake's error is the result here, so a test can look at its kind.
      if (!conn.ok()) co_return std::move(conn).error();
      co_return ok_status();
    }(server.ws_url(), token);
    return run_async(ioc, std::move(run), 1);
  }
};

// The awaitable keeps only a reference, so the connection must outlive it.
asio::awaitable<WsEvent> next_event(WsConnection& c) {
  auto t = c.next();
  co_return co_await std::move(t);
}

TEST_F(WsFixture, UpgradeCarriesFramesBothWays) {
  auto got = with_socket<std::string>(dev.access_token, [&](WsConnection& c) -> asio::awaitable<std::string> {
    auto send = c.send_text(R"({"lanAddresses":["192.168.1.5:47800"],"type":"hello"})");
    Status sent = co_await std::move(send);
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow. Each failed step
    // therefore returns a text of its own, and the comparison after the run shows which one it
    // was.
    if (!sent.ok()) co_return "send failed";
    // Once the hello has arrived, the server is known to be serving this socket, which push needs:
    // it gives false for a device without an open one.
    const bool seen = server.wait_for_ws_message(
        dev.device_id, [](const std::string& m) { return m.find("hello") != std::string::npos; }, 2s);
    if (!seen) co_return "hello not seen";
    if (!server.push(dev.device_id, R"({"type":"presence"})")) co_return "no socket";
    auto ev = co_await next_event(c);
    co_return ev.kind == WsEvent::Kind::Text ? ev.text : "not text";
  });
  EXPECT_EQ(got, R"({"type":"presence"})");
  EXPECT_EQ(server.upgrades_accepted(dev.device_id), 1u);
  // The seed named no addresses, so this one can only have come from the hello.
  EXPECT_EQ(server.device(dev.device_id)->at("lanAddresses"), nlohmann::json::array({"192.168.1.5:47800"}));
  auto upgrade = server.requests_to("GET", "/v1/ws");
  ASSERT_EQ(upgrade.size(), 1u);
  // header() gives an optional, so a missing header fails the comparison instead of being read.
  EXPECT_EQ(upgrade[0].header("authorization"), "Bearer " + dev.access_token);
}

TEST_F(WsFixture, CloseAndDropEndTheSocket) {
  struct Case {
    bool clean;
    WsEvent::Kind expected;
  };
  // A close handshake must reach the client as Closed, a TCP cut as Failed. Each case opens a
  // connection of its own, since the one before it has ended.
  for (const auto& cs : {Case{true, WsEvent::Kind::Closed}, Case{false, WsEvent::Kind::Failed}}) {
    auto kind = with_socket<WsEvent::Kind>(dev.access_token, [&](WsConnection& c) -> asio::awaitable<WsEvent::Kind> {
      // The socket must be listed by the server before it can be closed or dropped from there.
      // Text stands for a timeout here, as neither case expects it.
      if (!server.wait_for_sockets(dev.device_id, 1, 2s)) co_return WsEvent::Kind::Text;
      if (cs.clean)
        server.close_sockets(dev.device_id);
      else
        server.drop_sockets(dev.device_id);
      auto ev = co_await next_event(c);
      co_return ev.kind;
    });
    EXPECT_EQ(kind, cs.expected) << cs.clean;
  }
}

TEST_F(WsFixture, UpgradeIsCheckedAndCanBeRefused) {
  auto bad = try_connect("not-a-token");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::WebSocket);

  // `times` is left at 1, so this refusal is used up by the next upgrade and the one after it
  // succeeds with the same token.
  server.refuse_upgrades(503, R"({"error":"busy","message":"later"})");
  auto refused = try_connect(dev.access_token);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::WebSocket);
  // Neither the bad token nor the scripted refusal counts as an accepted upgrade.
  EXPECT_EQ(server.upgrades_accepted(dev.device_id), 0u);

  auto ok = try_connect(dev.access_token);
  EXPECT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(server.upgrades_accepted(dev.device_id), 1u);
}

// The server's own messages: a relay upload announces "transfer.ready" to the receiver.
TEST_F(WsFixture, RelayUploadAnnouncesTheTransfer) {
  server.set_auto_events(true);
  TestServer::DeviceSeed other;
  other.user_id = user;
  const auto sender = server.add_device(other);
  TestServer::TransferSeed t;
  t.from_device_id = sender.device_id;
  t.to_device_id = dev.device_id;
  t.size = 4;
  const auto id = server.add_transfer(t);
  Session s;
  s.server_url = server.url();
  s.user_id = user;
  s.device_id = sender.device_id;
  s.access_token = sender.access_token;
  s.refresh_token = sender.refresh_token;
  // The largest possible expiry gives the client no cause to refresh the token by its own clock.
  s.access_expires_at = UINT64_MAX;
  auto api_client = api::ApiClient::from_session(s, std::nullopt);

  auto text = with_socket<std::string>(dev.access_token, [&](WsConnection& c) -> asio::awaitable<std::string> {
    // The announcement goes to sockets open at that moment, so the receiver must be connected
    // before the upload starts.
    if (!server.wait_for_sockets(dev.device_id, 1, 2s)) co_return "no socket";
    // The flag is shared, so copies of the source agree on whether the piece has been handed out.
    auto left = std::make_shared<bool>(true);
    // The first call gives the four bytes "DATA", the next an empty optional, which ends the body;
    // the length passed to upload_blob and the seed's size are 4 to match.
    api::BodySource body = [left]() -> asio::awaitable<Result<std::optional<std::string>>> {
      if (!*left) co_return std::optional<std::string>();
      *left = false;
      co_return std::optional<std::string>("DATA");
    };
    auto upload = api_client->upload_blob(id, body, 4);
    auto r = co_await std::move(upload);
    if (!r.ok()) co_return r.error().display();
    for (;;) {
      auto ev = co_await next_event(c);
      if (ev.kind != WsEvent::Kind::Text) co_return "ended";
      // Other server messages may come first and are passed over.
      if (ev.text.find("transfer.ready") != std::string::npos) co_return ev.text;
    }
  });
  // Parsing without exceptions turns a failure text such as "no socket" into a discarded value, so
  // the next check fails and prints that text.
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text;
  EXPECT_EQ(j["type"], "transfer.ready");
  EXPECT_EQ(j["transfer"]["id"], id);
  EXPECT_EQ(j["transfer"]["state"], "uploaded");
  EXPECT_EQ(j["transfer"]["blobSize"], 4);
  EXPECT_EQ(server.blob(id), "DATA");
}

// The refusals the page turns into French texts, each where the server's behaviour calls for
// it: the code and status the client sees.
TEST_F(WsFixture, RefusalsCarryTheCodesThePageKnows) {
  auto run = [&](auto aw) { return run_async(ioc, std::move(aw), 1); };
  TempDir dir;
  auto identity = crypto::load_or_create_identity(dir.path() / "identity.json");
  ASSERT_TRUE(identity.ok());
  // A success reads as "ok" and status 0, so an unexpected one fails the comparison without
  // error() being called on it.
  const auto code_of = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().api_code(); };
  const auto status_of = [](const auto& r) { return r.ok() ? 0 : int(r.error().api_status()); };

  server.set_registration_open(false);
  auto closed = run(api::register_account(server.url(), "new@x", "p", std::nullopt, std::nullopt));
  EXPECT_EQ(code_of(closed), "registration_closed");
  EXPECT_EQ(status_of(closed), 403);
  server.set_registration_open(true);

  server.set_require_invite(true);
  server.add_invite_code("WELCOME");
  // An invite code of blanks only counts as none given, hence a different code from the one for
  // "NOPE", which is given but unknown.
  auto no_invite = run(api::register_account(server.url(), "new@x", "p", std::string("  "), std::nullopt));
  EXPECT_EQ(code_of(no_invite), "invite_required");
  auto wrong_invite = run(api::register_account(server.url(), "new@x", "p", std::string("NOPE"), std::nullopt));
  EXPECT_EQ(code_of(wrong_invite), "invalid_invite_code");
  // The registration at the end of this test brings no invite code, so the requirement must be off
  // again by then.
  server.set_require_invite(false);

  // Redemptions: unknown code, a code of one's own account, then the attempt limit.
  Session s;
  s.server_url = server.url();
  s.user_id = user;
  s.device_id = dev.device_id;
  s.access_token = dev.access_token;
  s.refresh_token = dev.refresh_token;
  s.access_expires_at = UINT64_MAX;
  auto api_client = api::ApiClient::from_session(s, std::nullopt);
  auto unknown = run(api_client->claim_pairing_code("ZZZZ"));
  EXPECT_EQ(code_of(unknown), "invalid_pairing_code");
  EXPECT_EQ(status_of(unknown), 404);
  // The code belongs to the account the client is signed in to, so it is known and unexpired but
  // still refused.
  const auto own = server.add_pairing_code(user, {dev.device_id});
  auto mine = run(api_client->claim_pairing_code(own));
  EXPECT_EQ(code_of(mine), "own_device");

  // This time lies far before the system clock by which dev's token was issued, so the token does
  // not expire under it. The server reads the variable by reference: changing it moves the
  // server's time.
  std::uint64_t clock = 1'000'000;
  server.set_clock([&] { return clock; });
  server.set_attempt_limit(2, 60);
  auto wrong_login = [&] {
    return run(api::log_in(server.url(), "ada@example.com", "bad", "P", "linux", identity.value(), std::nullopt));
  };
  EXPECT_EQ(code_of(wrong_login()), "invalid_credentials");
  EXPECT_EQ(code_of(wrong_login()), "invalid_credentials");
  auto limited = wrong_login();
  EXPECT_EQ(code_of(limited), "too_many");
  EXPECT_EQ(status_of(limited), 429);
  // Even the right password is refused while the limit stands.
  auto right_but_limited =
      run(api::log_in(server.url(), "ada@example.com", "pw", "P", "linux", identity.value(), std::nullopt));
  EXPECT_EQ(code_of(right_but_limited), "too_many");
  // Redemptions are counted apart from logins, so the two failed logins leave this count
  // untouched, and so do the claims made before the limit was set: two failures pass, the third
  // attempt is stopped.
  for (const char* expected : {"invalid_pairing_code", "invalid_pairing_code", "too_many"})
    EXPECT_EQ(code_of(run(api_client->claim_pairing_code("ZZZZ"))), expected);
  // The last counted failure was at 1,000,000 and the window is 60 seconds, so at 1,000,060 it has
  // just passed.
  clock += 60;
  auto after_window =
      run(api::log_in(server.url(), "ada@example.com", "pw", "P", "linux", identity.value(), std::nullopt));
  EXPECT_TRUE(after_window.ok()) << after_window.error();

  // A deleted account signs in no more, and its address can be registered anew.
  auto closing = run(after_window.value()->close_account("pw"));
  ASSERT_TRUE(closing.ok()) << closing.error();
  // The answer is the same as for a wrong password.
  EXPECT_EQ(code_of(run(api::log_in(server.url(), "ada@example.com", "pw", "P", "linux", identity.value(),
                                    std::nullopt))),
            "invalid_credentials");
  EXPECT_EQ(code_of(run(api::register_account(server.url(), "ada@example.com", "pw2", std::nullopt, std::nullopt))),
            "ok");
}

// Pinned addresses outlast the device's own hello.
TEST_F(WsFixture, PinnedAddressesOutlastTheHello) {
  ASSERT_TRUE(server.pin_lan_addresses(dev.device_id, {"127.0.0.1:9"}));
  EXPECT_FALSE(server.pin_lan_addresses("no-such-device", {}));
  auto got = with_socket<std::string>(dev.access_token, [&](WsConnection& c) -> asio::awaitable<std::string> {
    auto send = c.send_text(R"({"lanAddresses":["192.168.1.5:47800"],"type":"hello"})");
    Status sent = co_await std::move(send);
    if (!sent.ok()) co_return "send failed";
    // Without this wait the address check below could pass merely because the hello had not
    // arrived yet.
    const bool seen = server.wait_for_ws_message(
        dev.device_id, [](const std::string& m) { return m.find("hello") != std::string::npos; }, 2s);
    co_return seen ? "seen" : "hello not seen";
  });
  EXPECT_EQ(got, "seen");
  EXPECT_EQ(server.device(dev.device_id)->at("lanAddresses"), nlohmann::json::array({"127.0.0.1:9"}));
}

// The answer delay holds every request back before it is answered, and no longer once it is
// set back to 0; the request is recorded as soon as it is read.
TEST_F(WsFixture, AnswerDelayHoldsEveryRequest) {
  Session s;
  s.server_url = server.url();
  s.user_id = user;
  s.device_id = dev.device_id;
  s.access_token = dev.access_token;
  s.refresh_token = dev.refresh_token;
  s.access_expires_at = UINT64_MAX;
  auto api_client = api::ApiClient::from_session(s, std::nullopt);
  auto timed = [&]() {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_async(ioc, api_client->fetch_devices(), 1);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return std::chrono::steady_clock::now() - t0;
  };
  server.set_answer_delay(300ms);
  const auto held = timed();
  // The delay is a lower bound for the whole round trip, so the check holds however slow the
  // machine is.
  EXPECT_GE(held, 300ms);
  server.set_answer_delay(0ms);
  const auto quick = timed();
  EXPECT_LT(quick, 300ms);
  // One request per call: the held one was recorded once and not sent again.
  EXPECT_EQ(server.count("GET", "/v1/devices"), 2u);
}

}  // namespace
}  // namespace quil::test
