// From a request's path below "/v1" to the handler of its records: the calls open to anyone
// first, then the bearer token, then the calls of a signed-in device.
#include "server/test_server_impl.hpp"

namespace quil::test {

using json = nlohmann::json;
using namespace server_detail;

namespace {

// Brings a request to the first handler that answers it. handle holds mu while route_locked splits
// the path, parses the body once into a Call and offers that to the handlers in turn, and it sends
// the queued messages after unlocking. Handlers see decoded path segments with the leading "v1"
// removed.
std::string pct_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a slash, while
    // "%2" and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  // The <= keeps an empty last segment: "/v1/" gives "v1" and "".
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Decoded after splitting, so an encoded slash stays inside its segment.
    segs.push_back(pct_decode(path.substr(i, j - i)));
    i = j + 1;
  }
  return segs;
}

}  // namespace

std::map<std::string, std::string> server_detail::parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    auto j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    auto kv = q.substr(i, j - i);
    auto eq = kv.find('=');
    // A key without "=" gets an empty value, and a repeated key keeps its last one.
    if (eq == std::string_view::npos)
      out[pct_decode(kv)] = "";
    else
      out[pct_decode(kv.substr(0, eq))] = pct_decode(kv.substr(eq + 1));
    i = j + 1;
  }
  return out;
}

Answer TestServer::Impl::handle(RecordedRequest& r) {
  Outbox out;
  Answer a;
  bool deliver = false;
  {
    std::lock_guard l(mu);
    a = route_locked(r, out);
    deliver = auto_events;
  }
  // The server's own messages go out only while auto_events is on.
  if (deliver) send_all(out);
  return a;
}

Answer TestServer::Impl::route_locked(RecordedRequest& r, Outbox& out) {
  auto segs = split_path(r.path);
  if (segs.empty() || segs[0] != "v1") return err(404, "not_found", "no route");
  segs.erase(segs.begin());
  const std::size_t n = segs.size();
  // The count was taken before segs is moved. An empty body becomes an empty object, and bad JSON
  // a discarded value instead of an exception.
  Call c{r, r.method, std::move(segs), n, r.body.empty() ? json::object() : json::parse(r.body, nullptr, false), {}};

  // ---- unauthenticated ----
  if (c.n == 2 && c.seg(0) == "auth" && c.m == "POST") {
    if (c.body.is_discarded()) return err(400, "bad_request", "body is not JSON");
    // With no answer from auth_locked, the call goes on to the token check.
    if (auto a = auth_locked(c, out)) return *a;
  }

  // ---- authenticated ----
  if (auto denied = authenticate_locked(r, c.who)) return *denied;
  const bool raw_body = r.header("content-type") == "application/octet-stream";
  // Binary uploads are let through here, as their bytes need not parse as JSON.
  if (!r.body.empty() && c.body.is_discarded() && !raw_body) return err(400, "bad_request", "body is not JSON");

  if (auto a = account_locked(c)) return *a;
  if (auto a = devices_locked(c, out)) return *a;
  if (auto a = pairing_locked(c, out)) return *a;
  if (auto a = shares_locked(c, out)) return *a;
  if (auto a = transfers_locked(c, out)) return *a;
  return err(404, "not_found", "no route");
}

}  // namespace quil::test
