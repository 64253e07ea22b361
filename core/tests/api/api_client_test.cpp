/*
 * Exercises the account, device, share and transfer client end to end against an in-process HTTP
 * server, checking both what goes over the wire and what comes back as a value or an error. The
 * fixture seeds one account with one device, builds a session from that device's tokens and hands
 * the client a clock that stands still unless a test moves it, so token expiry can be compared to
 * the second. A test usually queues a canned answer on the server, runs one coroutine to its end
 * on the shared io_context, then reads the server's request log and the client's session snapshot.
 * Queued answers are used up one request at a time, so the order in which they are added matters.
 * Log-in and registration are free functions tested with the same server, and the last test
 * repeats a log-in over TLS.
 */
#include "api/api_client.hpp"

#include "api/run_async.hpp"
#include "crypto/identity.hpp"
#include "crypto/session_store.hpp"
#include "server/test_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quil::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quil::test::Fault;
using quil::test::TestServer;
using nlohmann::json;

// Whole seconds since the epoch; the fraction is cut off, which matches the unit of
// `access_expires_at`.
std::uint64_t real_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test gets its own server, folder and io_context, so request counts start from zero and
// tokens of one test mean nothing in another.
struct ApiClientTest : ::testing::Test {
  asio::io_context ioc;
  TestServer server;
  quil::test::TempDir dir;
  // The time the client sees, in seconds. It is read once here and does not advance by itself,
  // which is why tests can expect exactly `now + 900` after a renewal. It is atomic because the
  // client's clock may be read from several threads when a test runs the io_context on more than
  // one.
  std::atomic<std::uint64_t> now{real_now()};
  std::string user;
  TestServer::Tokens dev;

  void SetUp() override {
    user = server.add_account("ada@example.com", "pw", "Ada");
    TestServer::DeviceSeed seed;
    seed.user_id = user;
    seed.name = "Laptop";
    dev = server.add_device(seed);
  }

  // The clock captures the fixture by pointer, so a client made with these options must not ask
  // for the time after the fixture is gone. Tests keep their clients as locals, which end first.
  ApiOptions options() {
    ApiOptions o;
    o.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };
    return o;
  }

  // Builds a session by hand instead of logging in, so the request log holds nothing but the calls
  // under test. The expiry is free to choose and need not agree with what the server thinks of the
  // token.
  Session session_of(const TestServer::Tokens& t, std::uint64_t expires_at) {
    Session s;
    s.server_url = server.url();
    s.user_id = t.user_id;
    s.device_id = t.device_id;
    s.access_token = t.access_token;
    s.refresh_token = t.refresh_token;
    s.access_expires_at = expires_at;
    return s;
  }

  // With no arguments the session has 900 seconds left, far above the 30 at which the client
  // renews, so no refresh request gets in the way. Without a file, renewed tokens live in memory
  // only.
  std::shared_ptr<ApiClient> client(std::optional<std::filesystem::path> file = std::nullopt,
                                    std::optional<std::uint64_t> expires_at = std::nullopt) {
    return ApiClient::from_session(session_of(dev, expires_at.value_or(now + 900)), std::move(file), options());
  }

  // Drives one coroutine to its result on the fixture's io_context. Calls follow one another, so a
  // client used in several calls keeps its state between them.
  template <typename T>
  T run(asio::awaitable<T> aw) {
    return test::run_async(ioc, std::move(aw));
  }
};

// Passes the status through unchanged. The awaitable is taken by value, so this coroutine's frame
// owns the pending operation until it is awaited.
asio::awaitable<Status> as_status(asio::awaitable<Status> aw) { co_return co_await std::move(aw); }

// Reduces an operation that yields a record to success or its error, so that operations with
// different result types fit the one `Status` signature of the table below.
template <typename T>
asio::awaitable<Status> drop_value(asio::awaitable<Result<T>> aw) {
  auto r = co_await std::move(aw);
  if (!r.ok()) co_return std::move(r).error();
  co_return ok_status();
}

// Joins a streamed blob into one string. The client comes in by value, so the coroutine frame
// keeps it alive while the body is still being read. An error halfway gives up the bytes gathered
// so far and returns only the error.
asio::awaitable<Result<std::string>> download_all(std::shared_ptr<ApiClient> c, std::string id) {
  auto task = c->download_blob(std::move(id));
  auto res = co_await std::move(task);
  if (!res.ok()) co_return std::move(res).error();
  std::string all;
  for (;;) {
    auto piece = co_await res->read_some();
    if (!piece.ok()) co_return std::move(piece).error();
    // A successful read without a piece marks the end of the body; it has to be told apart from a
    // failed read, which is handled on the line before.
    if (!piece.value()) break;
    all += *piece.value();
  }
  co_return all;
}

// A body source that yields all its bytes on the first call and the end mark on the second. The
// remaining state sits behind a shared pointer, so copies of the source share one position instead
// of each starting over.
BodySource bytes_source(std::string bytes) {
  auto left = std::make_shared<std::optional<std::string>>(std::move(bytes));
  return [left]() -> asio::awaitable<Result<std::optional<std::string>>> {
    std::optional<std::string> out = std::move(*left);
    // Moving out of an optional leaves it engaged with a moved-from string. Without the reset the
    // second call would yield another piece instead of the empty optional that ends the body.
    left->reset();
    co_return out;
  };
}

TEST_F(ApiClientTest, EachOperationSendsItsMethodPathAndBody) {
  // A second device with an identifier that must travel as one path segment, another account
  // that shares a device, transfers in each direction.
  TestServer::DeviceSeed d2;
  d2.user_id = user;
  d2.id = "d2/../x y";
  d2.name = "Bureau";
  server.add_device(d2);
  const std::string other = server.add_account("bob@example.com", "pw2", "Bob");
  TestServer::DeviceSeed e1;
  e1.user_id = other;
  e1.name = "Bob PC";
  const auto bob = server.add_device(e1);
  const std::string share = server.add_share(other, bob.device_id, user);
  const std::string code = server.add_pairing_code(other, {bob.device_id});
  TestServer::TransferSeed in;
  // The incoming transfer is seeded as already uploaded, with a blob of three bytes to match its
  // size, so that it can be downloaded and then completed by the rows below.
  in.from_device_id = d2.id;
  in.to_device_id = dev.device_id;
  in.state = "uploaded";
  in.size = 3;
  const std::string incoming = server.add_transfer(in);
  server.put_blob(incoming, "ABC");
  TestServer::TransferSeed out;
  out.from_device_id = dev.device_id;
  out.to_device_id = d2.id;
  const std::string outgoing = server.add_transfer(out);
  // A second outgoing transfer of its own for cancelling, because the first one receives the
  // upload whose stored bytes are checked at the end.
  const std::string to_cancel = server.add_transfer(out);

  // One operation with the exact request it must produce. `op` receives the client when the row is
  // run, so building the table sends nothing.
  struct Row {
    std::string name;
    std::function<asio::awaitable<Status>(std::shared_ptr<ApiClient>)> op;
    std::string method;
    std::string target;
    std::string body;  // JSON text, raw bytes, or empty
  };
  // The identifier `d2/../x y` as one path segment: each slash becomes `%2F` and the space `%20`,
  // while the dots stay because the segment as a whole is not just dots. Sent raw, the `/../`
  // could be resolved away and address another resource.
  const std::string d2_path = "/v1/devices/d2%2F..%2Fx%20y";
  CreateTransfer ct;
  ct.to_device_id = d2.id;
  ct.mode = TransferMode::Relay;
  ct.size = 5;
  ct.encrypted_meta = "meta";
  ct.batch_id = "b1";
  // The rows run from top to bottom against one server and build on each other's effects. The
  // download comes before the completion of the same transfer, `remove_device` comes after the
  // rows that use the second device, and `log_out` is last because it ends the token that the
  // other rows send. Expected JSON bodies have their keys in alphabetical order, since the default
  // nlohmann object is a sorted map: `batchId`, `encryptedMeta`, `mode`, `size`, `toDeviceId`.
  std::vector<Row> rows = {
      {"fetch_account", [](auto c) { return drop_value(c->fetch_account()); }, "GET", "/v1/account", ""},
      {"change_display_name", [](auto c) { return drop_value(c->change_display_name("Atelier")); }, "PATCH",
       "/v1/account", R"({"displayName":"Atelier"})"},
      {"fetch_devices", [](auto c) { return drop_value(c->fetch_devices()); }, "GET", "/v1/devices", ""},
      {"change_device_name", [&](auto c) { return drop_value(c->change_device_name(d2.id, "Salon")); }, "PATCH",
       d2_path, R"({"name":"Salon"})"},
      {"issue_pairing_code",
       [&](auto c) { return drop_value(c->issue_pairing_code({dev.device_id, d2.id}, 15)); }, "POST",
       "/v1/pairing-codes", json{{"deviceIds", {dev.device_id, d2.id}}, {"ttlMinutes", 15}}.dump()},
      {"claim_pairing_code", [&](auto c) { return drop_value(c->claim_pairing_code(code)); }, "POST",
       "/v1/pairing-codes/redeem", json{{"code", code}}.dump()},
      {"fetch_shares", [](auto c) { return drop_value(c->fetch_shares()); }, "GET", "/v1/shares", ""},
      {"replace_shared_devices",
       [&](auto c) { return as_status(c->replace_shared_devices(other, {dev.device_id})); }, "PUT",
       "/v1/shares/accounts/" + other, json{{"deviceIds", {dev.device_id}}}.dump()},
      {"delete_share", [&](auto c) { return as_status(c->delete_share(share)); }, "DELETE", "/v1/shares/" + share,
       ""},
      {"delete_account_shares", [&](auto c) { return as_status(c->delete_account_shares(other)); }, "DELETE",
       "/v1/shares/accounts/" + other, ""},
      {"create_transfer", [&](auto c) { return drop_value(c->create_transfer(ct)); }, "POST", "/v1/transfers",
       R"({"batchId":"b1","encryptedMeta":"meta","mode":"relay","size":5,"toDeviceId":"d2/../x y"})"},
      {"fetch_transfers incoming", [](auto c) { return drop_value(c->fetch_transfers(false, std::nullopt)); }, "GET",
       "/v1/transfers?direction=incoming", ""},
      {"fetch_transfers outgoing uploaded",
       [](auto c) { return drop_value(c->fetch_transfers(true, TransferState::Uploaded)); }, "GET",
       "/v1/transfers?direction=outgoing&state=uploaded", ""},
      {"upload_blob", [&](auto c) { return drop_value(c->upload_blob(outgoing, bytes_source("hello"), 5)); }, "PUT",
       "/v1/transfers/" + outgoing + "/blob", "hello"},
      {"download_blob", [&](auto c) { return drop_value(download_all(c, incoming)); }, "GET",
       "/v1/transfers/" + incoming + "/blob", ""},
      {"complete_transfer", [&](auto c) { return drop_value(c->complete_transfer(incoming)); }, "POST",
       "/v1/transfers/" + incoming + "/complete", ""},
      {"cancel_transfer", [&](auto c) { return drop_value(c->cancel_transfer(to_cancel)); }, "POST",
       "/v1/transfers/" + to_cancel + "/cancel", ""},
      {"remove_device", [&](auto c) { return as_status(c->remove_device(d2.id)); }, "DELETE", d2_path, ""},
      {"log_out", [](auto c) { return as_status(c->log_out()); }, "POST", "/v1/auth/logout", ""},
  };

  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the log for each row lets the checks look at index 0 and count only this row's
    // requests.
    server.clear_requests();
    auto task = row.op(c);
    Status st = run(std::move(task));
    ASSERT_TRUE(st.ok()) << st.error();
    auto got = server.requests();
    // Exactly one request also proves that no renewal took place, as a refresh would show up as a
    // second entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, row.method);
    EXPECT_EQ(got[0].target, row.target);
    EXPECT_EQ(got[0].body, row.body);
    EXPECT_EQ(got[0].header("authorization"), "Bearer " + dev.access_token);
    // The upload row has a body too, but it is raw bytes of a declared length, so it is kept apart
    // from the JSON rows. Rows with an empty body make no claim about the content type.
    if (row.name == "upload_blob") {
      EXPECT_EQ(got[0].header("content-type"), "application/octet-stream");
      EXPECT_EQ(got[0].header("content-length"), "5");
    } else if (!row.body.empty()) {
      EXPECT_EQ(got[0].header("content-type"), "application/json");
    }
  }
  // What the server did with them.
  EXPECT_EQ(server.account(user)->at("displayName"), "Atelier");
  EXPECT_EQ(server.blob(outgoing), "hello");
  EXPECT_EQ(server.transfer(incoming)->at("state"), "completed");
  EXPECT_EQ(server.transfer(to_cancel)->at("state"), "cancelled");
  EXPECT_TRUE(server.device(d2.id)->at("revoked").get<bool>());
  // Logging out has ended the access token on the server, the effect that forces this row to the
  // end of the table.
  EXPECT_FALSE(server.access_token_valid(dev.access_token));
}

// Checks the other half of the exchange: that answers are decoded into the right fields. With a
// single seeded device, the list has one entry and that entry is the caller's own, hence
// `current`.
TEST_F(ApiClientTest, OperationsReadTheirRecords) {
  auto c = client();
  auto account = run(c->fetch_account());
  ASSERT_TRUE(account.ok()) << account.error();
  EXPECT_EQ(account->user_id, user);
  EXPECT_EQ(account->email, "ada@example.com");
  auto devices = run(c->fetch_devices());
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).id, dev.device_id);
  EXPECT_TRUE(devices->at(0).current);
  // The device sends to itself, so the transfer counts as incoming for the only device there is.
  // The seed's state is left alone and the `Offered` filter still finds it.
  TestServer::TransferSeed in;
  in.from_device_id = dev.device_id;
  in.to_device_id = dev.device_id;
  in.size = 7;
  const auto t = server.add_transfer(in);
  auto list = run(c->fetch_transfers(false, TransferState::Offered));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).id, t);
  EXPECT_EQ(list->at(0).size, 7u);
}

// The password travels in the body of a DELETE request, and closing the account also ends the
// access token that was used to ask for it.
TEST_F(ApiClientTest, CloseAccountSendsThePassword) {
  auto c = client();
  Status st = run(c->close_account("pw"));
  ASSERT_TRUE(st.ok()) << st.error();
  auto got = server.requests_to("DELETE", "/v1/account");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"password":"pw"})");
  EXPECT_FALSE(server.access_token_valid(dev.access_token));
}

// Operations without a result judge by the status class alone and do not parse the body: text that
// is not JSON still counts as success. No share `s1` exists, so success can come only from the
// queued answer. A 204 gets an empty body because HTTP allows it none.
TEST_F(ApiClientTest, DroppedAnswersSucceedOnAny2xx) {
  for (unsigned status : {200u, 202u, 204u, 299u}) {
    server.add_fault(Fault::answer(status, status == 204 ? "" : "whatever, not JSON").on("DELETE", "/v1/shares/s1"));
    auto c = client();
    Status st = run(c->delete_share("s1"));
    EXPECT_TRUE(st.ok()) << status;
  }
}

// Slashes at the end of the server address are cut before `/v1` is added. With `///` at the end
// the request target is still `/v1/account`, not `////v1/account`.
TEST_F(ApiClientTest, RequestAddressDropsTrailingSlashes) {
  Session s = session_of(dev, now + 900);
  s.server_url = server.url() + "///";
  auto c = ApiClient::from_session(s, std::nullopt, options());
  EXPECT_EQ(run(c->request_url("/devices")), server.url() + "/v1/devices");
  ASSERT_TRUE(run(c->fetch_account()).ok());
  EXPECT_EQ(server.requests().at(0).target, "/v1/account");
}

// The token is renewed before a request when `access_expires_at - now` is 30 or less. 30 renews
// and 31 does not, 0 and -100 cover a token that has already run out, and 3600 one that is plainly
// fresh.
TEST_F(ApiClientTest, RenewsWhenThirtySecondsOrLessRemain) {
  struct Case {
    std::int64_t offset;  // accessExpiresAt - now
    bool renews;
  };
  for (const auto& cs : {Case{30, true}, Case{31, false}, Case{0, true}, Case{-100, true}, Case{3600, false}}) {
    SCOPED_TRACE(cs.offset);
    // A renewal in the previous round replaced the device's tokens, so each round starts from a
    // newly issued pair. `dev` is overwritten because `client()` builds its session from it.
    dev = server.issue_tokens(dev.device_id);
    server.clear_requests();
    // The sum is done in signed integers because the offset may be negative: -100 gives an expiry
    // 100 seconds in the past.
    auto c = client(std::nullopt, static_cast<std::uint64_t>(static_cast<std::int64_t>(now.load()) + cs.offset));
    auto r = run(c->fetch_account());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), cs.renews ? 1u : 0u);
    const Session after = run(c->session_snapshot());
    auto get = server.requests_to("GET", "/v1/account");
    ASSERT_EQ(get.size(), 1u);
    // Whether or not a renewal came first, the request must carry the token the session holds
    // afterwards. Comparing with the snapshot covers both cases with one check.
    EXPECT_EQ(get[0].header("authorization"), "Bearer " + after.access_token);
    if (cs.renews) {
      EXPECT_NE(after.access_token, dev.access_token);
      EXPECT_NE(after.refresh_token, dev.refresh_token);
      // The new expiry is counted from the client's own clock, which has not moved since the
      // request, so the sum is exact.
      EXPECT_EQ(after.access_expires_at, now + 900);
      const std::string expected_body = json{{"refreshToken", dev.refresh_token}}.dump();
      EXPECT_EQ(server.requests_to("POST", "/v1/auth/refresh")[0].body, expected_body);
      // The renewal identifies itself by the refresh token in its body. It must not also send the
      // old access token, which may have expired.
      EXPECT_FALSE(server.requests_to("POST", "/v1/auth/refresh")[0].header("authorization").has_value());
    } else {
      EXPECT_EQ(after.access_token, dev.access_token);
    }
  }
}

// A clock 5000 seconds before the epoch is treated as 0. An expiry of 31 is then 31 seconds away
// and is kept, while 30 is renewed. If the negative time were used as it is, 30 would be 5030
// seconds away and not renewed; if it wrapped to a huge unsigned number, 31 would look expired.
// The pair rules out both.
TEST_F(ApiClientTest, ClockBefore1970CountsAsZero) {
  now = 0;
  auto c = ApiClient::from_session(session_of(dev, 31), std::nullopt, [&] {
    ApiOptions o;
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5000)); };
    return o;
  }());
  ASSERT_TRUE(run(c->fetch_account()).ok());
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 0u);
  auto c2 = ApiClient::from_session(session_of(dev, 30), std::nullopt, [&] {
    ApiOptions o;
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5000)); };
    return o;
  }());
  ASSERT_TRUE(run(c2->fetch_account()).ok());
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  // Renewal adds the 900 seconds of lifetime to the clamped time: 0 + 900.
  EXPECT_EQ(run(c2->session_snapshot()).access_expires_at, 900u);
}

// The local clock sees 900 seconds left, so the first request goes out without a renewal and the
// server's 401 is what triggers one. The log must show the refused call, the refresh and the
// repeated call in that order.
TEST_F(ApiClientTest, A401RenewsOnceAndTheRetryCarriesTheNewToken) {
  server.add_fault(Fault::answer(401, R"({"error":"token_expired","message":"expired"})").on("GET", "/v1/devices"));
  auto c = client();
  auto r = run(c->fetch_devices());
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/v1/devices");
  EXPECT_EQ(got[0].header("authorization"), "Bearer " + dev.access_token);
  EXPECT_EQ(got[1].target, "/v1/auth/refresh");
  EXPECT_EQ(got[2].target, "/v1/devices");
  const Session after = run(c->session_snapshot());
  EXPECT_NE(after.access_token, dev.access_token);
  EXPECT_EQ(got[2].header("authorization"), "Bearer " + after.access_token);
}

// The token is revoked on the server while the client still believes in it, so several calls can
// be refused at the same time. They must share one renewal: if each started its own, the later
// ones could present a refresh token that the first had already replaced.
TEST_F(ApiClientTest, TenConcurrent401sRenewOnce) {
  server.revoke_access_token(dev.access_token);
  auto c = client();
  std::mutex mu;
  std::vector<Status> results;
  for (int i = 0; i < 10; ++i) {
    // The lambda has no captures and gets everything as parameters, because parameters are copied
    // into the coroutine frame. Captures would belong to the temporary closure, which is gone
    // before the coroutine first runs.
    auto task = [](std::shared_ptr<ApiClient> c, std::mutex* mu, std::vector<Status>* out) -> asio::awaitable<void> {
      auto t = c->fetch_devices();
      auto r = co_await std::move(t);
      // Taken only after the last `co_await`, so the mutex is never held across a suspension,
      // after which the coroutine could resume on another thread.
      std::lock_guard l(*mu);
      out->push_back(r.ok() ? ok_status() : Status(r.error()));
    }(c, &mu, &results);
    asio::co_spawn(ioc, std::move(task), asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run the same io_context, so the coroutines really do overlap. The work is queued
  // before the threads start, since `run()` returns at once when there is nothing to do.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  const Session after = run(c->session_snapshot());
  std::size_t with_old = 0, with_new = 0;
  // Each call ends with one successful request under the new token, so that count is exactly ten.
  // The count under the old one depends on how many calls left before the renewal finished, so it
  // is not pinned down.
  for (const auto& r : server.requests_to("GET", "/v1/devices")) {
    if (r.header("authorization") == "Bearer " + dev.access_token) ++with_old;
    if (r.header("authorization") == "Bearer " + after.access_token) ++with_new;
  }
  EXPECT_EQ(with_new, 10u);
  // The two groups add up to the whole log, which means no request went out with some third token
  // or with none.
  EXPECT_EQ(with_old + with_new, server.count("GET", "/v1/devices"));
}

// The status and the code have to match together. A 401 with `device_revoked` ends the call with
// its own error kind and no refresh, while the same body under 403 is an ordinary API error that
// keeps its status and code.
TEST_F(ApiClientTest, DeviceRevokedOn401DoesNotRenew) {
  const std::string body = R"({"error":"device_revoked","message":"gone"})";
  server.add_fault(Fault::answer(401, body).on("GET", "/v1/account"));
  auto c = client();
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::DeviceRevoked);
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 0u);
  EXPECT_EQ(server.requests().size(), 1u);

  server.add_fault(Fault::answer(403, body).on("GET", "/v1/account"));
  auto r2 = run(c->fetch_account());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r2.error().api_status(), 403);
  EXPECT_EQ(r2.error().api_code(), "device_revoked");
}

// The first 401 leads to a renewal and a repeat; the second is final, so a server that keeps
// refusing cannot cause a loop. The special treatment of `device_revoked` applies only to the
// first answer: on the repeat it is a plain API error with that code.
TEST_F(ApiClientTest, SecondA401IsAnApiErrorAfterOneRenewal) {
  server.add_fault(Fault::answer(401, R"({"error":"nope","message":"no"})").on("GET", "/v1/account"));
  server.add_fault(Fault::answer(401, R"({"error":"device_revoked","message":"late"})").on("GET", "/v1/account"));
  auto c = client();
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r.error().api_status(), 401);
  EXPECT_EQ(r.error().api_code(), "device_revoked");
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server.count("GET", "/v1/account"), 2u);
}

// When the refresh itself is refused, the caller sees the refresh error and not the 401 that led
// to it. The call is not repeated, and the session keeps its old token.
TEST_F(ApiClientTest, RefusedRenewalIsTheRequestsError) {
  server.add_fault(Fault::answer(401, R"({"error":"x","message":"y"})").on("GET", "/v1/account"));
  server.add_fault(
      Fault::answer(401, R"({"error":"invalid_refresh_token","message":"bad"})").on("POST", "/v1/auth/refresh"));
  auto c = client();
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_api_code("invalid_refresh_token")) << r.error();
  EXPECT_EQ(server.count("GET", "/v1/account"), 1u);
  EXPECT_EQ(run(c->session_snapshot()).access_token, dev.access_token);
}

// A body counts as a structured error only if it is one complete JSON object with both `error` and
// `message`. Anything else becomes the code `http_error` with the body text as message, where
// invalid UTF-8 bytes are replaced. The answers are sent as `text/plain`, so the decision rests on
// the body and not on its content type.
TEST_F(ApiClientTest, ErrorBodyTable) {
  struct Case {
    unsigned status;
    std::string body;
    std::string code;
    std::string message;
  };
  // The literal is split because `b` is a hexadecimal digit: written together, `\xFFb` would be
  // read as one escape.
  const std::string bad_utf8 = "a\xFF" "b";
  // In the last row the object would be valid if read whole, but the cut at `kMaxErrorBody`
  // removes its end. What is left no longer parses, so the cut text itself becomes the message.
  const std::vector<Case> cases = {
      {404, R"({"error":"not_found","message":"no such thing"})", "not_found", "no such thing"},
      {500, "plain failure", "http_error", "plain failure"},
      {404, "", "http_error", ""},
      {502, bad_utf8, "http_error", "a\xEF\xBF\xBD" "b"},
      {409, R"({"error":"conflict"})", "http_error", R"({"error":"conflict"})"},
      {400, R"({"error":"x","message":"y"} trailing)", "http_error", R"({"error":"x","message":"y"} trailing)"},
      // Only the start of a long body is kept (and read).
      {500, std::string(4u << 20, 'e'), "http_error", std::string(kMaxErrorBody, 'e')},
      {503, R"({"error":"busy","message":")" + std::string(kMaxErrorBody, 'm') + R"("})", "http_error",
       (R"({"error":"busy","message":")" + std::string(kMaxErrorBody, 'm')).substr(0, kMaxErrorBody)},
  };
  // One client serves all rows, so an error answer, even one read only in part, must leave it
  // usable for the next request.
  auto c = client();
  for (const auto& cs : cases) {
    // The trace shows 80 characters at most, since one of the bodies is 4 MiB long.
    SCOPED_TRACE(cs.body.substr(0, 80));
    server.add_fault(Fault::answer(cs.status, cs.body, "text/plain").on("GET", "/v1/account"));
    auto r = run(c->fetch_account());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Api);
    EXPECT_EQ(r.error().api_status(), cs.status);
    EXPECT_EQ(r.error().api_code(), cs.code);
    EXPECT_EQ(r.error().api_message(), cs.message);
  }
}

// An operation that returns a record needs one even when the status says success. An object
// lacking fields and an empty 204 both give an `Http` error, unlike the operations without a
// result, which accept them.
TEST_F(ApiClientTest, SuccessBodyThatIsNotTheRecordIsHttp) {
  for (auto [status, body] : {std::pair{200u, std::string(R"({"userId":"u"})")}, std::pair{204u, std::string()}}) {
    server.add_fault(Fault::answer(status, body).on("GET", "/v1/account"));
    auto r = run(client()->fetch_account());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http) << r.error();
  }
}

// A record answer longer than the record limit is refused, never held whole.
TEST_F(ApiClientTest, RecordAnswerOverTheLimitIsHttp) {
  std::string huge = R"({"devices":[)";
  while (huge.size() <= kMaxRecordBody) huge += R"({"id":"x"},)";
  // The last entry has no comma after it, so the text is valid JSON and its size is the only
  // ground for refusing it.
  huge += R"({"id":"x"}]})";
  // The limit has to hold both for a body sent in one go and for one that arrives in four parts.
  for (int pieces : {1, 4}) {
    SCOPED_TRACE(pieces);
    server.add_fault(Fault::answer(200, huge).on("GET", "/v1/devices").in_pieces(pieces, 1ms));
    auto r = run(client()->fetch_devices());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().display(), "HTTP error: error decoding response body: answer body larger than " +
                                       std::to_string(kMaxRecordBody) + " bytes");
  }
}

// A renewal answered with success but without a token response fails the request with Http
// and changes nothing of the session: both tokens and the expiry stay.
TEST_F(ApiClientTest, RenewalAnsweredWithAnotherRecordIsHttpAndKeepsTheSession) {
  const auto file = dir / "session.json";
  // Ten seconds are left, below the limit of 30, so the refresh goes out before the request
  // itself. When it fails, the account is never asked for, hence the count of 0 further down.
  auto c = client(file, now + 10);
  const Session before = run(c->session_snapshot());
  server.add_fault(Fault::answer(200, R"({"userId":"u-1"})").on("POST", "/v1/auth/refresh"));
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(r.error().display(), "HTTP error: error decoding response body: missing field `accessToken`");
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server.count("GET", "/v1/account"), 0u);
  const Session after = run(c->session_snapshot());
  EXPECT_EQ(after.access_token, before.access_token);
  EXPECT_EQ(after.refresh_token, before.refresh_token);
  EXPECT_EQ(after.access_expires_at, before.access_expires_at);
  // The session file is written only once a renewal has succeeded. None was there before and none
  // may appear now.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ApiClientTest, RenewalWhoseSessionFileCannotBeWrittenGivesIo) {
  // A regular file stands where the session's folder would have to be, so writing the session
  // below it has to fail.
  const auto blocker = dir.write("blocker", "a file, not a folder");
  auto c = client(blocker / "session.json", now + 10);
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error();
  // The server has already replaced the tokens when saving fails. The request is given up with the
  // file error, although the renewal itself succeeded.
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server.count("GET", "/v1/account"), 0u);
  // The new tokens stay in memory: the next request uses them without renewing.
  const Session after = run(c->session_snapshot());
  EXPECT_NE(after.access_token, dev.access_token);
  auto r2 = run(c->fetch_account());
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  // Index 0 is the second call's request, because the first call never reached the server with
  // one.
  EXPECT_EQ(server.requests_to("GET", "/v1/account").at(0).header("authorization"), "Bearer " + after.access_token);
}

TEST_F(ApiClientTest, RenewalRewritesTheSessionFile) {
  // Nothing here creates the `data` folder, so saving has to create it along with the file.
  const auto file = dir / "data" / "session.json";
  auto c = client(file, now + 5);
  ASSERT_TRUE(run(c->fetch_account()).ok());
  auto loaded = crypto::load_session(file);
  // Two things are checked: that loading worked, and that a session was found, since a successful
  // load may also come back empty.
  ASSERT_TRUE(loaded.ok() && loaded.value());
  EXPECT_EQ(*loaded.value(), run(c->session_snapshot()));
  EXPECT_NE(loaded.value()->access_token, dev.access_token);
}

// The server stays silent for 400 ms while the client waits 100 ms at most. A time-out says
// nothing about the token, so the session must come out unchanged, expiry included.
TEST_F(ApiClientTest, ReadTimeoutOfTheFrame) {
  ApiOptions o = options();
  o.http.read_timeout = 100ms;
  auto c = ApiClient::from_session(session_of(dev, now + 900), std::nullopt, o);
  server.add_fault(Fault::wait(400ms).on("GET", "/v1/account"));
  auto r = run(c->fetch_account());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(run(c->session_snapshot()), session_of(dev, now + 900));
}

// A streamed body can be read once: `bytes_source` has nothing left after the first attempt, so
// the upload cannot simply be sent again. A 401 is therefore returned as it is, without a refresh,
// and `device_revoked` does not get its own error kind here.
TEST_F(ApiClientTest, UploadBlob401IsNotRetried) {
  server.add_fault(Fault::answer(401, R"({"error":"device_revoked","message":"x"})").on("PUT", "/v1/transfers/t9/blob"));
  auto c = client();
  auto r = run(c->upload_blob("t9", bytes_source("abc"), 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r.error().api_status(), 401);
  EXPECT_EQ(server.count("PUT", "/v1/transfers/t9/blob"), 1u);
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 0u);
}

// A download has no request body to use up, so a 401 can be met with a renewal and a second
// request. The caller sees one complete body and nothing of the refused attempt.
TEST_F(ApiClientTest, DownloadBlob401RenewsAndAsksAgain) {
  TestServer::TransferSeed in;
  in.from_device_id = dev.device_id;
  in.to_device_id = dev.device_id;
  in.state = "uploaded";
  const auto id = server.add_transfer(in);
  const std::string payload(200000, 'p');
  server.put_blob(id, payload);
  server.add_fault(Fault::answer(401, R"({"error":"token_expired","message":"x"})").on("GET", "/v1/transfers/" + id + "/blob"));
  auto r = run(download_all(client(), id));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), payload);
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(server.count("GET", "/v1/transfers/" + id + "/blob"), 2u);
}

// A file that does not exist is not an error but a null client, meaning no one is logged in. A
// file with the wrong field type is a `Json` error. Loading does not look at the expiry: the
// session with 1234, long past, comes back unchanged, and reading the snapshot does not renew it.
TEST_F(ApiClientTest, LoadSavedSession) {
  EXPECT_EQ(ApiClient::load_saved_session(dir / "missing.json").value(), nullptr);
  const auto bad = dir.write("bad.json", "{\"serverUrl\": 1}");
  auto r = ApiClient::load_saved_session(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  const auto good = dir / "session.json";
  const Session s = session_of(dev, 1234);
  ASSERT_TRUE(crypto::save_session(good, s).ok());
  auto c = ApiClient::load_saved_session(good);
  ASSERT_TRUE(c.ok() && c.value());
  EXPECT_EQ(run(c.value()->session_snapshot()), s);
  EXPECT_EQ(run(c.value()->current_device_id()), dev.device_id);
  EXPECT_EQ(c.value()->session_file(), good);
}

// Adds the device identity that log-in needs. It is held in an optional because it exists only
// after `SetUp` has created it.
struct LoginTest : ApiClientTest {
  std::optional<crypto::DeviceIdentity> identity;
  void SetUp() override {
    // The base has to run first, as it creates the account these tests log in to. A failed
    // assertion in `SetUp` makes GoogleTest skip the test body, so the body may rely on the
    // identity being there.
    ApiClientTest::SetUp();
    auto id = crypto::load_or_create_identity(dir / "identity.json");
    ASSERT_TRUE(id.ok()) << id.error();
    identity.emplace(std::move(id).value());
  }
};

// Follows one log-in from the request to the stored session. No session exists yet, so the request
// has no authorization header. The slash at the end of the address is dropped before the address
// is stored, and the file must hold the same session as the client's memory.
TEST_F(LoginTest, LogInStoresTheSessionAndSendsTheKeys) {
  const auto file = dir / "session.json";
  auto r = run(log_in(server.url() + "/", "ada@example.com", "pw", "Portable", "windows", *identity, file, options()));
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = server.requests_to("POST", "/v1/auth/login");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header("authorization").has_value());
  auto body = got[0].json();
  EXPECT_EQ(body["email"], "ada@example.com");
  EXPECT_EQ(body["password"], "pw");
  EXPECT_EQ(body["device"]["name"], "Portable");
  EXPECT_EQ(body["device"]["platform"], "windows");
  // Both public keys travel as text of 43 characters without `=` padding.
  for (const char* k : {"signPublicKey", "encPublicKey"}) {
    const std::string key = body["device"][k];
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find('='), std::string::npos);
  }
  EXPECT_EQ(body["device"]["signPublicKey"], identity->sign_public_key_text());
  EXPECT_EQ(body["device"]["encPublicKey"], identity->enc_public_key_text());
  EXPECT_EQ(got[0].body.substr(0, 10), R"({"device":)");  // keys sorted
  const Session s = run(r.value()->session_snapshot());
  EXPECT_EQ(s.server_url, server.url());
  EXPECT_EQ(s.user_id, user);
  EXPECT_EQ(s.access_expires_at, now + 900);
  EXPECT_TRUE(server.access_token_valid(s.access_token));
  auto loaded = crypto::load_session(file);
  ASSERT_TRUE(loaded.ok() && loaded.value());
  EXPECT_EQ(*loaded.value(), s);
}

// Three ways to fail, each with its own kind. A wrong password gives the server's 401 as it is,
// with no attempt to refresh. A session that cannot be saved gives `Io`. A success answer that is
// not a full token record gives `Http`.
TEST_F(LoginTest, LogInFailures) {
  auto wrong = run(log_in(server.url(), "ada@example.com", "nope", "P", "windows", *identity, std::nullopt, options()));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Api);
  EXPECT_EQ(wrong.error().api_status(), 401);
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 0u);

  const auto blocker = dir.write("blocker", "x");
  auto unwritable =
      run(log_in(server.url(), "ada@example.com", "pw", "P", "windows", *identity, blocker / "session.json", options()));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind(), ErrorKind::Io);
  // One from the wrong password and one from this attempt: the server accepted the log-in before
  // the client found that it could not save the session.
  EXPECT_EQ(server.count("POST", "/v1/auth/login"), 2u);

  server.add_fault(Fault::answer(200, R"({"userId":"u"})").on("POST", "/v1/auth/login"));
  auto bad = run(log_in(server.url(), "ada@example.com", "pw", "P", "windows", *identity, std::nullopt, options()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Http);
}

TEST_F(ApiClientTest, RegisterTrimsAndLeavesOutBlankFields) {
  struct Case {
    std::optional<std::string> invite;
    std::optional<std::string> name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::string("  ABC "), std::string(" Ada L "),
       R"({"displayName":"Ada L","email":"e@x","inviteCode":"ABC","password":"p"})"},
      {std::string("   "), std::string("\t"), R"({"email":"e@x","password":"p"})"},
      // Unicode white space: no-break, ideographic and em spaces, line separator, NEL.
      {std::string("\u00a0ABC\u3000"), std::string("\u2003Ada\u00a0L\u2028\u0085"),
       R"({"displayName":"Ada)" "\u00a0" R"(L","email":"e@x","inviteCode":"ABC","password":"p"})"},
      {std::string("\u2009\u202f"), std::string("\u205f"), R"({"email":"e@x","password":"p"})"},
      {std::nullopt, std::nullopt, R"({"email":"e@x","password":"p"})"},
  };
  for (const auto& cs : cases) {
    server.clear_requests();
    // The canned answer stands in for the server's own registration, so the same e-mail address
    // can be used in every row.
    server.add_fault(Fault::answer(201, R"({"userId":"u-77"})").on("POST", "/v1/auth/register"));
    auto r = run(register_account(server.url() + "/", "e@x", "p", cs.invite, cs.name, options()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "u-77");
    auto got = server.requests_to("POST", "/v1/auth/register");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, cs.body);
  }
}

// The refused attempt must not leave an account behind, because the second one uses the same
// e-mail address. The code with spaces around it is accepted since it is trimmed before it is
// sent.
TEST_F(ApiClientTest, RegisterAgainstTheServerNeedsTheInviteCode) {
  server.set_require_invite(true);
  server.add_invite_code("WELCOME");
  auto refused = run(register_account(server.url(), "new@x", "p", std::string("WRONG"), std::nullopt, options()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().api_code(), "invalid_invite_code");
  auto ok = run(register_account(server.url(), "new@x", "p", std::string(" WELCOME "), std::string("New"), options()));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(server.account(ok.value())->at("displayName"), "New");
}

}  // namespace
}  // namespace quil::api

namespace quil::api {
namespace {

// An identifier must not be able to change which resource is addressed. A lone `..` is encoded in
// full, since HTTP software may resolve it as a step upwards; in `../account` encoding the slash
// is enough. A `%` is encoded as well, so the identifier `%2F` is sent as `%252F` and does not
// decode to a slash.
TEST_F(ApiClientTest, IdentifiersStayOneSegmentOfThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"..", "/v1/shares/%2E%2E"},
      {"../account", "/v1/shares/..%2Faccount"},
      {"a/b", "/v1/shares/a%2Fb"},
      {"x?direction=outgoing", "/v1/shares/x%3Fdirection%3Doutgoing"},
      {"%2F", "/v1/shares/%252F"},
      {"s 1#frag", "/v1/shares/s%201%23frag"},
  };
  auto c = client();
  for (const auto& [id, target] : cases) {
    server.clear_requests();
    auto st = run(c->delete_share(id));
    ASSERT_FALSE(st.ok());  // no such share: the server looked it up by the whole identifier
    EXPECT_EQ(st.error().api_status(), 404);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, target) << id;
  }
}

// Runs without the fixture because the TLS certificate has to be given when the server is
// constructed. The certificate names `localhost`, so the address uses that host, and the test
// authority is added as an extra root for this one set of options.
TEST(ApiHttpsTest, LogInOverHttpsWithATestAuthority) {
  auto pki = test::make_test_pki({"DNS:localhost", "IP:127.0.0.1"});
  TestServer::Options opts;
  opts.tls_cert_pem = pki.cert_pem;
  opts.tls_key_pem = pki.key_pem;
  TestServer server(opts);
  server.add_account("ada@example.com", "pw", "Ada");
  quil::test::TempDir dir;
  auto identity = crypto::load_or_create_identity(dir / "identity.json");
  ASSERT_TRUE(identity.ok());
  asio::io_context ioc;
  ApiOptions trusting;
  trusting.http.extra_root_certificates.push_back(pki.ca_pem);
  auto r = test::run_async(ioc, log_in(server.url_with_host("localhost"), "ada@example.com", "pw", "P", "windows",
                                       identity.value(), std::nullopt, trusting));
  ASSERT_TRUE(r.ok()) << r.error();
  auto account = test::run_async(ioc, r.value()->fetch_account());
  ASSERT_TRUE(account.ok()) << account.error();
  EXPECT_EQ(account->email, "ada@example.com");
  // Without the test authority the system roots alone refuse the certificate.
  auto refused = test::run_async(ioc, log_in(server.url_with_host("localhost"), "ada@example.com", "pw", "P",
                                             "windows", identity.value(), std::nullopt, ApiOptions{}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  // Only the trusted log-in was counted. The refused one ended in the TLS handshake, so the
  // password was not sent to a server that could not prove its name.
  EXPECT_EQ(server.count("POST", "/v1/auth/login"), 1u);
}

}  // namespace
}  // namespace quil::api
