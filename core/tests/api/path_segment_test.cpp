// Every operation that puts an identifier in the request path sends it as one percent-encoded
// segment, whatever the identifier holds: it can never reach another resource of the server.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_client.hpp"
#include "api/run_async.hpp"
#include "server/test_server.hpp"

namespace quil::api {
namespace {

namespace asio = boost::asio;
using quil::test::TestServer;

// Drops the value of a Result and keeps only its outcome, so that operations with different value
// types share one Status signature and fit in the same table of calls. An error passes through
// unchanged.
template <typename T>
asio::awaitable<Status> status_of(asio::awaitable<Result<T>> aw) {
  auto r = co_await std::move(aw);
  if (!r.ok()) co_return std::move(r).error();
  co_return ok_status();
}

// The first call gives the whole string, each later one an empty optional, which marks the end of
// the body. The state sits behind a shared_ptr, so copies of the returned source share one
// position instead of each sending the bytes again.
BodySource one_piece(std::string bytes) {
  auto left = std::make_shared<std::optional<std::string>>(std::move(bytes));
  return [left]() -> asio::awaitable<Result<std::optional<std::string>>> {
    std::optional<std::string> out = std::move(*left);
    // Moving out of an optional leaves it engaged around a moved-from string; only the reset makes
    // the next call report the end.
    left->reset();
    co_return out;
  };
}

TEST(PathSegments, IdentifiersOfEveryOperationStayOneSegment) {
  TestServer server;
  const std::string user = server.add_account("ada@example.com", "pw", "Ada");
  TestServer::DeviceSeed seed;
  seed.user_id = user;
  seed.name = "Laptop";
  const auto dev = server.add_device(seed);
  Session s;
  s.server_url = server.url();
  s.user_id = dev.user_id;
  s.device_id = dev.device_id;
  s.access_token = dev.access_token;
  s.refresh_token = dev.refresh_token;
  // Seconds since the epoch, 900 ahead of now, so the session is not already expired while the
  // loop below counts exactly one request per call.
  s.access_expires_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) +
                        900;
  // The context first: the client's pooled connections must go before it does.
  asio::io_context ioc;
  auto c = ApiClient::from_session(s, std::nullopt);

  // Raw identifier and its expected form. A percent sign is itself encoded, so "%2F" becomes
  // "%252F" and cannot turn into a slash. Dots are encoded when they are the whole segment, but
  // stay as they are in "..%2Faccount".
  const std::pair<std::string, std::string> ids[] = {
      {"..", "%2E%2E"},
      {"../account", "..%2Faccount"},
      {"a/b", "a%2Fb"},
      {"x?direction=outgoing", "x%3Fdirection%3Doutgoing"},
      {"%2F", "%252F"},
      {"s 1#frag", "s%201%23frag"},
  };
  // The expected target is prefix + encoded identifier + suffix: "a/b" in the cancel row gives
  // /v1/transfers/a%2Fb/cancel.
  struct Op {
    const char* method;
    const char* prefix;
    const char* suffix;
    std::function<asio::awaitable<Status>(std::string)> call;
  };
  const Op ops[] = {
      {"PATCH", "/v1/devices/", "", [&](std::string id) { return status_of(c->change_device_name(id, "x")); }},
      {"DELETE", "/v1/devices/", "", [&](std::string id) { return c->remove_device(id); }},
      {"DELETE", "/v1/shares/accounts/", "", [&](std::string id) { return c->delete_account_shares(id); }},
      {"PUT", "/v1/shares/accounts/", "",
       [&](std::string id) { return c->replace_shared_devices(id, {dev.device_id}); }},
      {"POST", "/v1/transfers/", "/cancel", [&](std::string id) { return status_of(c->cancel_transfer(id)); }},
      {"POST", "/v1/transfers/", "/complete", [&](std::string id) { return status_of(c->complete_transfer(id)); }},
      {"PUT", "/v1/transfers/", "/blob",
       [&](std::string id) { return status_of(c->upload_blob(id, one_piece("abc"), 3)); }},
      {"GET", "/v1/transfers/", "/blob", [&](std::string id) { return status_of(c->download_blob(id)); }},
  };
  for (const auto& op : ops) {
    for (const auto& [id, encoded] : ids) {
      SCOPED_TRACE(std::string(op.method) + " " + op.prefix + " id=" + id);
      // Without this the count below would include requests of earlier rounds.
      server.clear_requests();
      const Status st = test::run_async(ioc, op.call(id));
      EXPECT_FALSE(st.ok());  // nothing by that identifier exists
      const auto got = server.requests();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, op.method);
      EXPECT_EQ(got[0].target, std::string(op.prefix) + encoded + op.suffix);
    }
  }
}

}  // namespace
}  // namespace quil::api
