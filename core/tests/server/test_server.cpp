#include "server/test_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quil::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string pct_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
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
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.push_back(pct_decode(path.substr(i, j - i)));
    i = j + 1;
  }
  return segs;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    auto j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    auto kv = q.substr(i, j - i);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos)
      out[pct_decode(kv)] = "";
    else
      out[pct_decode(kv.substr(0, eq))] = pct_decode(kv.substr(eq + 1));
    i = j + 1;
  }
  return out;
}

std::uint64_t system_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string iso_time(std::uint64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(
                                                          std::chrono::steady_clock::now().time_since_epoch().count());
  std::lock_guard l(mu);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const unsigned b = static_cast<unsigned>(state & 0xff);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

const std::string kDefaultKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct Account {
  std::string id, email, password, display_name;
  // A deleted account stays in the map (its devices still name their owner) but can no longer
  // sign in, and its address is free again.
  bool deleted = false;
};
struct DeviceRec {
  std::string id, user_id, name, platform, sign_pk, enc_pk;
  std::vector<std::string> lan;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  bool revoked = false;
};
struct TokenRec {
  std::string device_id;
  std::uint64_t expires_at = 0;
};
struct PairingRec {
  std::string owner_user_id;
  std::vector<std::string> device_ids;
  std::uint64_t expires_at = 0;
};
struct ShareRec {
  std::string id, owner_user_id, device_id, recipient_user_id, created_at;
};
struct TransferRec {
  std::string id;
  std::optional<std::string> batch_id;
  std::string from, to, mode, state;
  std::uint64_t size = 0;
  std::string meta;
  std::optional<std::uint64_t> blob_size;
  std::string created_at, updated_at, expires_at;
};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // A stored blob sent as the body instead of `body`, without copying it.
  std::shared_ptr<const std::string> blob{};
};

// Bodies at least this long are read straight into their final place, in large reads.
constexpr std::size_t kDirectBodyMin = 256 * 1024;
constexpr std::size_t kBodyStep = 16u << 20;
// The request log keeps at most this many bytes of a body (and its full length).
constexpr std::size_t kRecordedBodyMax = 4u << 20;

// Lets one composed read or write move up to 4 MiB per system call instead of Asio's 64 KiB.
struct LargePieces {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : 4u << 20; }
};

Answer err(unsigned status, const std::string& code, const std::string& message) {
  return Answer{status, json{{"error", code}, {"message", message}}.dump()};
}
Answer ok_json(const json& j, unsigned status = 200) { return Answer{status, j.dump()}; }
Answer no_content() { return Answer{204, "", ""}; }

json transfer_json(const TransferRec& t) {
  json j = {{"id", t.id},
            {"fromDeviceId", t.from},
            {"toDeviceId", t.to},
            {"mode", t.mode},
            {"state", t.state},
            {"size", t.size},
            {"encryptedMeta", t.meta},
            {"createdAt", t.created_at},
            {"updatedAt", t.updated_at},
            {"expiresAt", t.expires_at}};
  j["batchId"] = t.batch_id ? json(*t.batch_id) : json(nullptr);
  j["blobSize"] = t.blob_size ? json(*t.blob_size) : json(nullptr);
  return j;
}

// The operations of a live WebSocket, run on the socket's strand.
struct WsHandle {
  virtual ~WsHandle() = default;
  virtual void push(std::string text) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// ---------------------------------------------------------------------------------------

struct TestServer::Impl : std::enable_shared_from_this<TestServer::Impl> {
  Options options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool stopped = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<std::uint64_t()> now = system_now;
  bool auto_events = true;
  std::uint64_t next_id = 1;
  std::uint64_t connections = 0;
  // Sockets of the HTTP connections being served, so that stop() can cut them.
  std::uint64_t connection_ids = 0;
  std::map<std::uint64_t, int> open_connections;
  std::set<std::string> invites;
  struct Attempts {
    unsigned failures = 0;
    std::uint64_t last = 0;
  };
  std::map<std::string, Attempts> attempts;  // "login:" e-mail or "redeem:" user id
  std::map<std::string, Account> accounts;
  std::map<std::string, DeviceRec> devices;
  std::vector<std::string> device_order;
  std::map<std::string, TokenRec> access;
  std::map<std::string, std::string> refresh;  // refresh token -> device id
  std::map<std::string, PairingRec> pairings;
  std::vector<ShareRec> shares;
  std::map<std::string, TransferRec> transfers;
  std::vector<std::string> transfer_order;
  std::map<std::string, std::shared_ptr<const std::string>> blobs;
  std::vector<RecordedRequest> requests;
  std::deque<Fault> faults;
  struct Refusal {
    unsigned status;
    std::string body;
    int times;
  };
  std::deque<Refusal> refusals;
  std::map<std::string, std::vector<std::shared_ptr<WsHandle>>> sockets;
  std::map<std::string, std::size_t> upgrades;
  std::map<std::string, std::vector<std::string>> ws_received;

  std::string new_id(const char* prefix) { return std::string(prefix) + std::to_string(next_id++) + "-" + random_hex(4); }
  // Transfer ids are UUIDs (version 4, hyphenated lower case), as the service issues them:
  // peers take a transfer id only in UUID form.
  std::string new_transfer_id() {
    std::string h = random_hex(16);
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  }

  // ---- helpers under mu ----
  Tokens issue_locked(const std::string& device_id, std::optional<std::uint64_t> ttl) {
    Tokens t;
    const auto& d = devices.at(device_id);
    t.user_id = d.user_id;
    t.device_id = device_id;
    t.access_token = "at-" + random_hex(16);
    t.refresh_token = "rt-" + random_hex(16);
    t.expires_in = ttl.value_or(options.access_ttl);
    access[t.access_token] = TokenRec{device_id, now() + t.expires_in};
    refresh[t.refresh_token] = device_id;
    return t;
  }

  void drop_tokens_locked(const std::string& device_id) {
    for (auto it = access.begin(); it != access.end();)
      it = it->second.device_id == device_id ? access.erase(it) : std::next(it);
    for (auto it = refresh.begin(); it != refresh.end();)
      it = it->second == device_id ? refresh.erase(it) : std::next(it);
  }

  json device_json_locked(const DeviceRec& d, const std::string& viewer_device, const std::string& viewer_user) const {
    json j = {{"id", d.id},
              {"name", d.name},
              {"platform", d.platform},
              {"signPublicKey", d.sign_pk},
              {"encPublicKey", d.enc_pk},
              {"online", sockets.count(d.id) && !sockets.at(d.id).empty()},
              {"lanAddresses", d.lan},
              {"createdAt", d.created_at},
              {"current", d.id == viewer_device}};
    j["lastSeenAt"] = d.last_seen_at ? json(*d.last_seen_at) : json(nullptr);
    const bool shared = d.user_id != viewer_user;
    j["shared"] = shared;
    if (shared) {
      const auto& owner = accounts.at(d.user_id);
      j["ownerEmail"] = owner.email;
      j["ownerName"] = owner.display_name;
    } else {
      j["ownerEmail"] = nullptr;
      j["ownerName"] = nullptr;
    }
    return j;
  }

  bool device_visible_locked(const std::string& user, const std::string& device_id) const {
    auto it = devices.find(device_id);
    if (it == devices.end() || it->second.revoked) return false;
    if (it->second.user_id == user) return true;
    for (const auto& s : shares)
      if (s.device_id == device_id && s.recipient_user_id == user) return true;
    return false;
  }

  std::vector<std::string> account_devices_locked(const std::string& user) const {
    std::vector<std::string> out;
    for (const auto& id : device_order) {
      const auto& d = devices.at(id);
      if (d.user_id == user && !d.revoked) out.push_back(id);
    }
    return out;
  }

  // Messages to send once the lock is released.
  using Outbox = std::vector<std::pair<std::string, std::string>>;
  void notify_account_locked(Outbox& out, const std::string& user, const std::string& text,
                             const std::string& except = "") {
    for (const auto& id : account_devices_locked(user))
      if (id != except) out.emplace_back(id, text);
  }

  void send_all(const Outbox& out) {
    for (const auto& [dev, text] : out) push(dev, text);
  }

  bool push(const std::string& device_id, const std::string& text) {
    std::vector<std::shared_ptr<WsHandle>> targets;
    {
      std::lock_guard l(mu);
      auto it = sockets.find(device_id);
      if (it != sockets.end()) targets = it->second;
    }
    for (auto& t : targets) t->push(text);
    return !targets.empty();
  }

  json share_view_locked(const ShareRec& s, bool granted) const {
    const auto& other = accounts.at(granted ? s.recipient_user_id : s.owner_user_id);
    auto dit = devices.find(s.device_id);
    return json{{"id", s.id},
                {"deviceId", s.device_id},
                {"deviceName", dit != devices.end() ? dit->second.name : ""},
                {"userId", other.id},
                {"email", other.email},
                {"name", other.display_name},
                {"createdAt", s.created_at}};
  }

  // Whether the key has used up its failed attempts (the window restarts the count).
  bool attempts_exhausted_locked(const std::string& key) {
    if (options.attempt_limit == 0) return false;
    auto it = attempts.find(key);
    if (it == attempts.end()) return false;
    if (now() >= it->second.last + options.attempt_window) {
      attempts.erase(it);
      return false;
    }
    return it->second.failures >= options.attempt_limit;
  }
  void count_failure_locked(const std::string& key) {
    if (options.attempt_limit == 0) return;
    auto& a = attempts[key];
    ++a.failures;
    a.last = now();
  }

  // ---- request handling ----

  struct Caller {
    std::string user, device;
  };

  std::optional<Answer> authenticate_locked(const RecordedRequest& r, Caller& who) {
    auto h = r.header("authorization");
    if (!h || h->rfind("Bearer ", 0) != 0) return err(401, "unauthorized", "missing bearer token");
    auto it = access.find(h->substr(7));
    if (it == access.end()) {
      return err(401, "unauthorized", "invalid access token");
    }
    auto dit = devices.find(it->second.device_id);
    if (dit == devices.end()) return err(401, "unauthorized", "unknown device");
    if (dit->second.revoked) return err(401, "device_revoked", "this device has been revoked");
    if (it->second.expires_at <= now()) return err(401, "token_expired", "access token expired");
    who.user = dit->second.user_id;
    who.device = dit->second.id;
    return std::nullopt;
  }

  Answer handle(RecordedRequest& r) {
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

  // A blob upload takes its body out of `r`.
  Answer route_locked(RecordedRequest& r, Outbox& out) {
    auto segs = split_path(r.path);
    if (segs.empty() || segs[0] != "v1") return err(404, "not_found", "no route");
    segs.erase(segs.begin());
    const std::string& m = r.method;
    const json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
    auto need = [&](const char* key) -> bool { return body.is_object() && body.contains(key) && body[key].is_string(); };
    auto seg = [&](std::size_t i) -> std::string { return i < segs.size() ? segs[i] : std::string("\x01"); };
    const std::size_t n = segs.size();

    // ---- unauthenticated ----
    if (n == 2 && seg(0) == "auth" && m == "POST") {
      if (body.is_discarded()) return err(400, "bad_request", "body is not JSON");
      if (seg(1) == "register") {
        if (!options.registration_open) return err(403, "registration_closed", "registration is closed");
        if (!need("email") || !need("password")) return err(400, "bad_request", "email and password required");
        const std::string email = body["email"];
        for (const auto& [id, acc] : accounts)
          if (!acc.deleted && acc.email == email) return err(409, "email_taken", "an account with this e-mail address exists");
        if (options.require_invite) {
          if (!need("inviteCode")) return err(403, "invite_required", "an invite code is required");
          if (!invites.count(body["inviteCode"].get<std::string>()))
            return err(403, "invalid_invite_code", "unknown or used invite code");
          invites.erase(body["inviteCode"].get<std::string>());
        }
        Account acc{new_id("u-"), email, body["password"], need("displayName") ? body["displayName"].get<std::string>() : ""};
        accounts[acc.id] = acc;
        return ok_json({{"userId", acc.id}}, 201);
      }
      if (seg(1) == "login") {
        if (!need("email") || !need("password") || !body.contains("device") || !body["device"].is_object())
          return err(400, "bad_request", "email, password and device required");
        const auto& dv = body["device"];
        for (const char* k : {"name", "platform", "signPublicKey", "encPublicKey"})
          if (!dv.contains(k) || !dv[k].is_string()) return err(400, "bad_request", std::string("device.") + k);
        const std::string attempt_key = "login:" + body["email"].get<std::string>();
        if (attempts_exhausted_locked(attempt_key)) return err(429, "too_many", "too many failed attempts");
        const Account* acc = nullptr;
        for (const auto& [id, a] : accounts)
          if (!a.deleted && a.email == body["email"] && a.password == body["password"]) acc = &a;
        if (!acc) {
          count_failure_locked(attempt_key);
          return err(401, "invalid_credentials", "wrong e-mail address or password");
        }
        std::string dev_id;
        for (const auto& id : account_devices_locked(acc->id))
          if (devices[id].sign_pk == dv["signPublicKey"]) dev_id = id;
        if (dev_id.empty()) {
          DeviceRec d;
          d.id = new_id("d-");
          d.user_id = acc->id;
          d.created_at = iso_time(now());
          devices[d.id] = d;
          device_order.push_back(d.id);
          dev_id = d.id;
        }
        auto& d = devices[dev_id];
        d.name = dv["name"];
        d.platform = dv["platform"];
        d.sign_pk = dv["signPublicKey"];
        d.enc_pk = dv["encPublicKey"];
        auto t = issue_locked(dev_id, std::nullopt);
        notify_account_locked(out, acc->id, R"({"type":"devices.changed"})", dev_id);
        return ok_json({{"userId", acc->id},
                        {"deviceId", dev_id},
                        {"accessToken", t.access_token},
                        {"refreshToken", t.refresh_token},
                        {"accessTokenExpiresIn", t.expires_in}});
      }
      if (seg(1) == "refresh") {
        if (!need("refreshToken")) return err(400, "bad_request", "refreshToken required");
        auto it = refresh.find(body["refreshToken"].get<std::string>());
        if (it == refresh.end()) return err(401, "invalid_refresh_token", "refresh token is not valid");
        const std::string dev = it->second;
        refresh.erase(it);
        if (devices.at(dev).revoked) return err(401, "device_revoked", "this device has been revoked");
        auto t = issue_locked(dev, std::nullopt);
        return ok_json({{"accessToken", t.access_token},
                        {"refreshToken", t.refresh_token},
                        {"accessTokenExpiresIn", t.expires_in}});
      }
    }

    // ---- authenticated ----
    Caller who;
    if (auto denied = authenticate_locked(r, who)) return *denied;
    const bool raw_body = r.header("content-type") == "application/octet-stream";
    if (!r.body.empty() && body.is_discarded() && !raw_body) return err(400, "bad_request", "body is not JSON");

    if (n == 2 && seg(0) == "auth" && seg(1) == "logout" && m == "POST") {
      drop_tokens_locked(who.device);
      return no_content();
    }

    if (n == 1 && seg(0) == "account") {
      auto& acc = accounts.at(who.user);
      if (m == "GET") return ok_json({{"userId", acc.id}, {"email", acc.email}, {"displayName", acc.display_name}});
      if (m == "PATCH") {
        if (!need("displayName")) return err(400, "bad_request", "displayName required");
        acc.display_name = body["displayName"];
        return ok_json({{"userId", acc.id}, {"email", acc.email}, {"displayName", acc.display_name}});
      }
      if (m == "DELETE") {
        if (!need("password") || body["password"] != acc.password) return err(403, "forbidden", "wrong password");
        const std::string uid = acc.id;
        for (const auto& id : account_devices_locked(uid)) {
          devices[id].revoked = true;
          drop_tokens_locked(id);
        }
        std::erase_if(shares, [&](const ShareRec& s) { return s.owner_user_id == uid || s.recipient_user_id == uid; });
        acc.deleted = true;
        return no_content();
      }
    }

    if (seg(0) == "devices") {
      if (n == 1 && m == "GET") {
        json list = json::array();
        for (const auto& id : device_order) {
          const auto& d = devices.at(id);
          if (d.revoked) continue;
          if (device_visible_locked(who.user, id)) list.push_back(device_json_locked(d, who.device, who.user));
        }
        return ok_json({{"devices", list}});
      }
      if (n == 2) {
        auto it = devices.find(seg(1));
        if (it == devices.end() || it->second.revoked || it->second.user_id != who.user)
          return err(404, "not_found", "no such device");
        if (m == "PATCH") {
          if (!need("name")) return err(400, "bad_request", "name required");
          it->second.name = body["name"];
          notify_account_locked(out, who.user, R"({"type":"devices.changed"})");
          return ok_json(device_json_locked(it->second, who.device, who.user));
        }
        if (m == "DELETE") {
          it->second.revoked = true;
          drop_tokens_locked(it->first);
          const std::string text = json{{"type", "device.revoked"}, {"deviceId", it->first}}.dump();
          notify_account_locked(out, who.user, text);
          out.emplace_back(it->first, text);
          return no_content();
        }
      }
    }

    if (seg(0) == "pairing-codes" && m == "POST") {
      if (n == 1) {
        if (!body.is_object() || !body.contains("deviceIds") || !body["deviceIds"].is_array() ||
            !body.contains("ttlMinutes") || !body["ttlMinutes"].is_number_unsigned())
          return err(400, "bad_request", "deviceIds and ttlMinutes required");
        PairingRec p;
        p.owner_user_id = who.user;
        json named = json::array();
        for (const auto& id : body["deviceIds"]) {
          if (!id.is_string()) return err(400, "bad_request", "device ids are strings");
          auto it = devices.find(id.get<std::string>());
          if (it == devices.end() || it->second.revoked || it->second.user_id != who.user)
            return err(400, "bad_request", "unknown device");
          p.device_ids.push_back(it->first);
          named.push_back({{"id", it->first}, {"name", it->second.name}});
        }
        p.expires_at = now() + 60 * body["ttlMinutes"].get<std::uint64_t>();
        std::string code;
        do {
          code = random_hex(4);
          for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } while (pairings.count(code));
        pairings[code] = p;
        return ok_json({{"code", code}, {"expiresAt", iso_time(p.expires_at)}, {"devices", named}}, 201);
      }
      if (n == 2 && seg(1) == "redeem") {
        if (!need("code")) return err(400, "bad_request", "code required");
        const std::string attempt_key = "redeem:" + who.user;
        if (attempts_exhausted_locked(attempt_key)) return err(429, "too_many", "too many failed attempts");
        auto it = pairings.find(body["code"].get<std::string>());
        if (it == pairings.end() || it->second.expires_at <= now()) {
          count_failure_locked(attempt_key);
          return err(404, "invalid_pairing_code", "unknown, used or expired pairing code");
        }
        if (it->second.owner_user_id == who.user) return err(409, "own_device", "these devices are already yours");
        const auto p = it->second;
        pairings.erase(it);
        const auto& owner = accounts.at(p.owner_user_id);
        json named = json::array();
        for (const auto& id : p.device_ids) {
          const auto& d = devices.at(id);
          if (d.revoked) continue;
          bool have = false;
          for (const auto& s : shares)
            if (s.device_id == id && s.recipient_user_id == who.user) have = true;
          if (!have) shares.push_back(ShareRec{new_id("s-"), p.owner_user_id, id, who.user, iso_time(now())});
          named.push_back({{"id", id}, {"name", d.name}});
        }
        notify_account_locked(out, who.user, R"({"type":"devices.changed"})");
        notify_account_locked(out, p.owner_user_id, R"({"type":"devices.changed"})");
        return ok_json({{"ownerEmail", owner.email},
                        {"ownerName", owner.display_name},
                        {"ownerUserId", owner.id},
                        {"devices", named}});
      }
    }

    if (seg(0) == "shares") {
      if (n == 1 && m == "GET") {
        json granted = json::array(), received = json::array();
        for (const auto& s : shares) {
          if (s.owner_user_id == who.user) granted.push_back(share_view_locked(s, true));
          if (s.recipient_user_id == who.user) received.push_back(share_view_locked(s, false));
        }
        return ok_json({{"granted", granted}, {"received", received}});
      }
      if (n == 2 && m == "DELETE") {
        for (auto it = shares.begin(); it != shares.end(); ++it) {
          if (it->id == seg(1) && (it->owner_user_id == who.user || it->recipient_user_id == who.user)) {
            const auto other = it->owner_user_id == who.user ? it->recipient_user_id : it->owner_user_id;
            shares.erase(it);
            notify_account_locked(out, other, R"({"type":"devices.changed"})");
            return no_content();
          }
        }
        return err(404, "not_found", "no such share");
      }
      if (n == 3 && seg(1) == "accounts") {
        const std::string other = seg(2);
        if (!accounts.count(other)) return err(404, "not_found", "no such account");
        if (m == "DELETE") {
          std::erase_if(shares, [&](const ShareRec& s) {
            return (s.owner_user_id == who.user && s.recipient_user_id == other) ||
                   (s.owner_user_id == other && s.recipient_user_id == who.user);
          });
          notify_account_locked(out, other, R"({"type":"devices.changed"})");
          return no_content();
        }
        if (m == "PUT") {
          if (!body.is_object() || !body.contains("deviceIds") || !body["deviceIds"].is_array())
            return err(400, "bad_request", "deviceIds required");
          std::vector<std::string> wanted;
          for (const auto& id : body["deviceIds"]) {
            if (!id.is_string()) return err(400, "bad_request", "device ids are strings");
            auto it = devices.find(id.get<std::string>());
            if (it == devices.end() || it->second.revoked || it->second.user_id != who.user)
              return err(400, "bad_request", "unknown device");
            wanted.push_back(it->first);
          }
          std::erase_if(shares, [&](const ShareRec& s) {
            return s.owner_user_id == who.user && s.recipient_user_id == other &&
                   std::find(wanted.begin(), wanted.end(), s.device_id) == wanted.end();
          });
          for (const auto& id : wanted) {
            bool have = false;
            for (const auto& s : shares)
              if (s.owner_user_id == who.user && s.recipient_user_id == other && s.device_id == id) have = true;
            if (!have) shares.push_back(ShareRec{new_id("s-"), who.user, id, other, iso_time(now())});
          }
          notify_account_locked(out, other, R"({"type":"devices.changed"})");
          return no_content();
        }
      }
    }

    if (seg(0) == "transfers") {
      if (n == 1 && m == "POST") {
        if (!need("toDeviceId") || !need("mode") || !need("encryptedMeta") || !body.contains("size") ||
            !body["size"].is_number_unsigned())
          return err(400, "bad_request", "toDeviceId, mode, size and encryptedMeta required");
        const std::string mode = body["mode"];
        if (mode != "direct" && mode != "relay") return err(400, "bad_request", "unknown mode");
        if (!device_visible_locked(who.user, body["toDeviceId"])) return err(404, "not_found", "unknown device");
        TransferRec t;
        t.id = new_transfer_id();
        if (body.contains("batchId")) {
          if (!body["batchId"].is_string()) return err(400, "bad_request", "batchId is a string");
          t.batch_id = body["batchId"].get<std::string>();
        }
        t.from = who.device;
        t.to = body["toDeviceId"];
        t.mode = mode;
        t.state = "offered";
        t.size = body["size"];
        t.meta = body["encryptedMeta"];
        t.created_at = t.updated_at = iso_time(now());
        t.expires_at = iso_time(now() + 86400);
        transfers[t.id] = t;
        transfer_order.push_back(t.id);
        return ok_json(transfer_json(t), 201);
      }
      if (n == 1 && m == "GET") {
        auto q = parse_query(r.query);
        const auto dir = q.count("direction") ? q["direction"] : "";
        if (dir != "incoming" && dir != "outgoing") return err(400, "bad_request", "direction required");
        json list = json::array();
        for (const auto& id : transfer_order) {
          const auto& t = transfers.at(id);
          if ((dir == "incoming" ? t.to : t.from) != who.device) continue;
          if (q.count("state") && q["state"] != t.state) continue;
          list.push_back(transfer_json(t));
        }
        return ok_json({{"transfers", list}});
      }
      if (n == 3) {
        auto it = transfers.find(seg(1));
        if (it == transfers.end() || (it->second.from != who.device && it->second.to != who.device))
          return err(404, "not_found", "no such transfer");
        auto& t = it->second;
        const std::string what = seg(2);
        if (what == "cancel" && m == "POST") {
          t.state = "cancelled";
          t.updated_at = iso_time(now());
          blobs.erase(t.id);
          return ok_json(transfer_json(t));
        }
        if (what == "complete" && m == "POST") {
          if (t.to != who.device) return err(403, "forbidden", "only the receiver completes a transfer");
          t.state = "completed";
          t.updated_at = iso_time(now());
          blobs.erase(t.id);
          out.emplace_back(t.from, json{{"type", "transfer.completed"}, {"transfer", transfer_json(t)}}.dump());
          return ok_json(transfer_json(t));
        }
        if (what == "blob" && m == "PUT") {
          if (t.from != who.device) return err(403, "forbidden", "only the sender uploads");
          if (t.mode != "relay") return err(400, "bad_request", "not a relay transfer");
          if (t.state != "offered") return err(409, "bad_request", "transfer is " + t.state);
          t.blob_size = r.body.size();
          blobs[t.id] = std::make_shared<const std::string>(std::move(r.body));
          r.body.clear();
          t.state = "uploaded";
          t.updated_at = iso_time(now());
          out.emplace_back(t.to, json{{"type", "transfer.ready"}, {"transfer", transfer_json(t)}}.dump());
          return ok_json(transfer_json(t));
        }
        if (what == "blob" && m == "GET") {
          if (t.to != who.device) return err(403, "forbidden", "only the receiver downloads");
          auto b = blobs.find(t.id);
          if (b == blobs.end()) return err(404, "not_found", "no blob");
          Answer a{200, "", "application/octet-stream"};
          a.blob = b->second;
          return a;
        }
      }
    }
    return err(404, "not_found", "no route");
  }

  // ---- transport ----

  std::optional<Fault> take_fault(const RecordedRequest& r) {
    std::lock_guard l(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != r.method) continue;
      if (!it->path.empty() && it->path != r.path) continue;
      Fault f = *it;
      if (--it->times <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  template <typename Stream>
  asio::awaitable<bool> write_answer(Stream& s, unsigned version, bool keep_alive, const Answer& a,
                                     const std::optional<Fault>& f) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), version};
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    res.keep_alive(keep_alive);
    if (a.blob) {
      res.content_length(a.blob->size());
      http::response_serializer<http::string_body> sr{res};
      auto [hec, hn] = co_await http::async_write_header(s, sr, kTuple);
      (void)hn;
      if (hec) co_return false;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(*a.blob), LargePieces{}, kTuple);
      (void)wn;
      co_return !wec;
    }
    if (!f || f->body_pieces <= 1 || a.body.empty()) {
      res.body() = a.body;
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(s, res, kTuple);
      (void)n;
      co_return !ec;
    }
    res.content_length(a.body.size());
    http::response_serializer<http::string_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(s, sr, kTuple);
    (void)hn;
    if (hec) co_return false;
    const std::size_t pieces = static_cast<std::size_t>(f->body_pieces);
    const std::size_t step = (a.body.size() + pieces - 1) / pieces;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t off = 0; off < a.body.size(); off += step) {
      if (off > 0) {
        timer.expires_after(f->piece_pause);
        co_await timer.async_wait(kTuple);
      }
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(a.body.data() + off, std::min(step, a.body.size() - off)), kTuple);
      (void)wn;
      if (wec) co_return false;
    }
    co_return true;
  }

  template <typename Stream>
  static tcp::socket& lowest(Stream& s) {
    return beast::get_lowest_layer(s);
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream s) {
    std::uint64_t conn_no = 0;
    {
      std::lock_guard l(mu);
      conn_no = ++connections;
    }
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);  // large bodies (relay blobs) in large reads, not 512-byte ones
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(s, buf, parser, kTuple);
      (void)n;
      if (ec) break;
      http::request<http::string_body> req;
      const auto length = parser.content_length();
      if (!parser.is_done() && !parser.chunked() && length && *length >= kDirectBodyMin) {
        // A large body (a relay blob) goes straight into its string: what the header read
        // already holds, then the rest in large reads, without the parser's 64 KiB steps.
        // The string grows in steps as the bytes come: sizing it whole up front would touch
        // every page of it before the first read.
        req = parser.release();
        std::string& body = req.body();
        const std::size_t total = static_cast<std::size_t>(*length);
        body.reserve(total);
        const std::size_t have = std::min(buf.size(), total);
        body.resize(have);
        asio::buffer_copy(asio::buffer(body.data(), have), buf.data());
        buf.consume(have);
        bool broken = false;
        while (body.size() < total) {
          const std::size_t at = body.size();
          body.resize(std::min(total, at + kBodyStep));
          auto [bec, bn] = co_await asio::async_read(s, asio::buffer(body.data() + at, body.size() - at), LargePieces{}, kTuple);
          (void)bn;
          if (bec) {
            broken = true;
            break;
          }
        }
        if (broken) break;
      } else {
        if (!parser.is_done()) {
          auto [bec, bn] = co_await http::async_read(s, buf, parser, kTuple);
          (void)bn;
          if (bec) break;
        }
        req = parser.release();
      }
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      const auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      for (const auto& f : req) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      r.body_size = r.body.size();
      r.connection = conn_no;
      {
        // The log keeps a bounded prefix of a huge body; the handling below gets all of it.
        RecordedRequest logged;
        logged.method = r.method;
        logged.target = r.target;
        logged.path = r.path;
        logged.query = r.query;
        logged.headers = r.headers;
        logged.body = r.body.substr(0, kRecordedBodyMax);
        logged.body_size = r.body_size;
        logged.connection = r.connection;
        std::lock_guard l(mu);
        requests.push_back(std::move(logged));
      }
      cv.notify_all();

      auto fault = take_fault(r);
      if (fault && fault->delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(fault->delay);
        co_await timer.async_wait(kTuple);
      }
      if (fault && fault->cut) break;

      if (websocket::is_upgrade(req) && r.path == "/v1/ws" && !(fault && fault->status)) {
        auto task = serve_ws(std::move(s), std::move(req), r);
        co_await std::move(task);
        co_return;
      }

      Answer a;
      if (fault && fault->status)
        a = Answer{*fault->status, fault->body, fault->content_type};
      else
        a = handle(r);
      bool written = co_await write_answer(s, req.version(), req.keep_alive(), a, fault);
      if (!written) break;
      if (!req.keep_alive()) break;
    }
    error_code ignored;
    lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(s).close(ignored);
  }

  template <typename Stream>
  struct WsSession : WsHandle, std::enable_shared_from_this<WsSession<Stream>> {
    WsSession(Stream s) : ws(std::move(s)), signal(ws.get_executor()) { signal.expires_at(asio::steady_timer::time_point::max()); }
    websocket::stream<Stream> ws;
    asio::steady_timer signal;
    std::deque<std::string> outbox;
    bool want_close = false;
    bool ended = false;

    void push(std::string text) override {
      asio::post(ws.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
        self->outbox.push_back(std::move(text));
        self->signal.cancel();
      });
    }
    void close() override {
      asio::post(ws.get_executor(), [self = this->shared_from_this()] {
        self->want_close = true;
        self->signal.cancel();
      });
    }
    void drop() override {
      asio::post(ws.get_executor(), [self = this->shared_from_this()] {
        error_code ignored;
        beast::get_lowest_layer(self->ws).close(ignored);
      });
    }

    asio::awaitable<void> writer() {
      auto self = this->shared_from_this();
      while (!ended) {
        while (!outbox.empty() && !ended) {
          std::string text = std::move(outbox.front());
          outbox.pop_front();
          ws.text(true);
          auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
          (void)n;
          if (ec) co_return;
        }
        if (want_close && !ended) {
          want_close = false;
          co_await ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        }
        signal.expires_at(asio::steady_timer::time_point::max());
        co_await signal.async_wait(kTuple);
      }
    }
  };

  template <typename Stream>
  asio::awaitable<void> serve_ws(Stream s, http::request<http::string_body> req, const RecordedRequest& r) {
    std::string device_id;
    std::optional<Answer> refusal;
    {
      std::lock_guard l(mu);
      if (!refusals.empty()) {
        auto& f = refusals.front();
        refusal = Answer{f.status, f.body, f.body.empty() ? "" : "application/json"};
        if (--f.times <= 0) refusals.pop_front();
      } else {
        Caller who;
        if (auto denied = authenticate_locked(r, who)) {
          refusal = *denied;
        } else {
          device_id = who.device;
          // Counted before the answer goes out: a client that has its 101 may ask at once.
          ++upgrades[device_id];
        }
      }
    }
    if (refusal) {
      const std::optional<Fault> no_fault;
      co_await write_answer(s, req.version(), false, *refusal, no_fault);
      error_code ignored;
      lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
      lowest(s).close(ignored);
      co_return;
    }
    auto session = std::make_shared<WsSession<Stream>>(std::move(s));
    auto [aec] = co_await session->ws.async_accept(req, kTuple);
    if (aec) co_return;
    std::string user;
    Outbox out;
    {
      std::lock_guard l(mu);
      sockets[device_id].push_back(session);
      auto& d = devices.at(device_id);
      d.last_seen_at = iso_time(now());
      user = d.user_id;
      if (auto_events) notify_account_locked(out, user, R"({"type":"presence"})", device_id);
    }
    cv.notify_all();
    send_all(out);
    asio::co_spawn(session->ws.get_executor(), session->writer(), asio::detached);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await session->ws.async_read(buf, kTuple);
      (void)n;
      if (ec) break;
      if (session->ws.got_text()) {
        std::string text = beast::buffers_to_string(buf.data());
        std::lock_guard l(mu);
        ws_received[device_id].push_back(text);
        auto j = json::parse(text, nullptr, false);
        if (j.is_object() && j.value("type", "") == "hello" && j.contains("lanAddresses") && j["lanAddresses"].is_array()) {
          auto& d = devices.at(device_id);
          d.lan.clear();
          for (const auto& a : j["lanAddresses"])
            if (a.is_string()) d.lan.push_back(a);
        }
      }
      cv.notify_all();
      buf.consume(buf.size());
    }
    session->ended = true;
    session->signal.cancel();
    out.clear();
    {
      std::lock_guard l(mu);
      auto& v = sockets[device_id];
      std::erase(v, session);
      auto dit = devices.find(device_id);
      if (dit != devices.end()) dit->second.last_seen_at = iso_time(now());
      if (auto_events) notify_account_locked(out, user, R"({"type":"presence"})", device_id);
    }
    cv.notify_all();
    send_all(out);
    error_code ignored;
    beast::get_lowest_layer(session->ws).close(ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket sock) {
    auto self = shared_from_this();
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    auto task = serve(std::move(s));
    co_await std::move(task);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock(asio::make_strand(ioc));
      auto [ec] = co_await acceptor.async_accept(sock, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      // Coroutine functions, not lambdas: g++ 12 destroys a closure handed to co_spawn twice.
      auto task = serve_connection(std::move(sock));
      asio::co_spawn(ex, std::move(task), asio::detached);
    }
  }

  // One accepted connection, known to stop() while it is open.
  // It holds no reference to the server: a frame left suspended when the server stops goes
  // with the io_context, which the server owns.
  asio::awaitable<void> serve_connection(tcp::socket sock) {
    std::uint64_t id = 0;
    {
      std::lock_guard l(mu);
      id = ++connection_ids;
      open_connections[id] = sock.native_handle();
    }
    if (tls) {
      auto task = serve_tls(std::move(sock));
      co_await std::move(task);
    } else {
      auto task = serve(std::move(sock));
      co_await std::move(task);
    }
    std::lock_guard l(mu);
    open_connections.erase(id);
  }
};

// ---------------------------------------------------------------------------------------

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.tls_cert_pem.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.tls_cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.tls_key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->work.emplace(impl_->ioc.get_executor());
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < std::max(1, impl_->options.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  {
    std::lock_guard l(impl_->mu);
    for (auto& [dev, v] : impl_->sockets)
      for (auto& s : v) s->drop();
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // Nothing runs on the io_context any more: the listening socket and every open connection
  // are cut here, so a client sees a server that is down (refused or reset), never one that
  // accepts and stays silent.
  error_code ignored;
  impl_->acceptor.close(ignored);
  std::lock_guard l(impl_->mu);
  for (const auto& [id, fd] : impl_->open_connections) ::shutdown(fd, SHUT_RDWR);
  impl_->open_connections.clear();
  impl_->sockets.clear();
}

std::uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::url() const { return url_with_host("127.0.0.1"); }
std::string TestServer::url_with_host(const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}
std::string TestServer::ws_url() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(impl_->port) + "/v1/ws";
}

void TestServer::add_invite_code(const std::string& code) {
  std::lock_guard l(impl_->mu);
  impl_->invites.insert(code);
}
void TestServer::set_require_invite(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->options.require_invite = on;
}
void TestServer::set_registration_open(bool open) {
  std::lock_guard l(impl_->mu);
  impl_->options.registration_open = open;
}
void TestServer::set_attempt_limit(unsigned failures, std::uint64_t window_seconds) {
  std::lock_guard l(impl_->mu);
  impl_->options.attempt_limit = failures;
  impl_->options.attempt_window = window_seconds;
  impl_->attempts.clear();
}

std::string TestServer::add_account(const std::string& email, const std::string& password,
                                    const std::string& display_name, const std::string& id) {
  std::lock_guard l(impl_->mu);
  Account a{id.empty() ? impl_->new_id("u-") : id, email, password, display_name};
  impl_->accounts[a.id] = a;
  return a.id;
}

TestServer::Tokens TestServer::add_device(const DeviceSeed& seed) {
  std::lock_guard l(impl_->mu);
  if (!impl_->accounts.count(seed.user_id)) throw std::invalid_argument("add_device: unknown account");
  DeviceRec d;
  d.id = seed.id.empty() ? impl_->new_id("d-") : seed.id;
  d.user_id = seed.user_id;
  d.name = seed.name;
  d.platform = seed.platform;
  d.sign_pk = seed.sign_public_key.empty() ? kDefaultKey : seed.sign_public_key;
  d.enc_pk = seed.enc_public_key.empty() ? kDefaultKey : seed.enc_public_key;
  d.lan = seed.lan_addresses;
  d.created_at = iso_time(impl_->now());
  impl_->devices[d.id] = d;
  impl_->device_order.push_back(d.id);
  return impl_->issue_locked(d.id, std::nullopt);
}

TestServer::Tokens TestServer::issue_tokens(const std::string& device_id, std::optional<std::uint64_t> ttl) {
  std::lock_guard l(impl_->mu);
  return impl_->issue_locked(device_id, ttl);
}

void TestServer::set_access_ttl(std::uint64_t seconds) {
  std::lock_guard l(impl_->mu);
  impl_->options.access_ttl = seconds;
}

std::string TestServer::add_share(const std::string& owner, const std::string& device_id, const std::string& recipient) {
  std::lock_guard l(impl_->mu);
  ShareRec s{impl_->new_id("s-"), owner, device_id, recipient, iso_time(impl_->now())};
  impl_->shares.push_back(s);
  return s.id;
}

std::string TestServer::add_transfer(const TransferSeed& seed) {
  std::lock_guard l(impl_->mu);
  TransferRec t;
  t.id = seed.id.empty() ? impl_->new_transfer_id() : seed.id;
  t.batch_id = seed.batch_id;
  t.from = seed.from_device_id;
  t.to = seed.to_device_id;
  t.mode = seed.mode;
  t.state = seed.state;
  t.size = seed.size;
  t.meta = seed.encrypted_meta;
  t.created_at = t.updated_at = iso_time(impl_->now());
  t.expires_at = iso_time(impl_->now() + 86400);
  impl_->transfers[t.id] = t;
  impl_->transfer_order.push_back(t.id);
  return t.id;
}

void TestServer::put_blob(const std::string& transfer_id, std::string bytes) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->transfers.find(transfer_id);
  if (it != impl_->transfers.end()) it->second.blob_size = bytes.size();
  impl_->blobs[transfer_id] = std::make_shared<const std::string>(std::move(bytes));
}

std::string TestServer::add_pairing_code(const std::string& owner_user_id, const std::vector<std::string>& device_ids,
                                         std::uint64_t ttl_minutes) {
  std::lock_guard l(impl_->mu);
  PairingRec p;
  p.owner_user_id = owner_user_id;
  p.device_ids = device_ids;
  p.expires_at = impl_->now() + 60 * ttl_minutes;
  std::string code = "PC" + random_hex(3);
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  impl_->pairings[code] = p;
  return code;
}

void TestServer::revoke_access_token(const std::string& token) {
  std::lock_guard l(impl_->mu);
  impl_->access.erase(token);
}

void TestServer::set_clock(std::function<std::uint64_t()> now) {
  std::lock_guard l(impl_->mu);
  impl_->now = std::move(now);
}

void TestServer::set_auto_events(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->auto_events = on;
}

std::optional<std::string> TestServer::blob(const std::string& transfer_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->blobs.find(transfer_id);
  if (it == impl_->blobs.end()) return std::nullopt;
  return *it->second;
}

std::optional<nlohmann::json> TestServer::transfer(const std::string& id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return std::nullopt;
  return transfer_json(it->second);
}

std::optional<nlohmann::json> TestServer::device(const std::string& id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->devices.find(id);
  if (it == impl_->devices.end()) return std::nullopt;
  auto j = impl_->device_json_locked(it->second, id, it->second.user_id);
  j["revoked"] = it->second.revoked;
  return j;
}

std::optional<nlohmann::json> TestServer::account(const std::string& user_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->accounts.find(user_id);
  if (it == impl_->accounts.end()) return std::nullopt;
  return json{{"userId", it->second.id}, {"email", it->second.email}, {"displayName", it->second.display_name}};
}

std::vector<nlohmann::json> TestServer::shares() const {
  std::lock_guard l(impl_->mu);
  std::vector<json> out;
  for (const auto& s : impl_->shares)
    out.push_back({{"id", s.id},
                   {"ownerUserId", s.owner_user_id},
                   {"deviceId", s.device_id},
                   {"recipientUserId", s.recipient_user_id}});
  return out;
}

bool TestServer::access_token_valid(const std::string& token) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->access.find(token);
  return it != impl_->access.end() && it->second.expires_at > impl_->now();
}

bool TestServer::refresh_token_valid(const std::string& token) const {
  std::lock_guard l(impl_->mu);
  return impl_->refresh.count(token) > 0;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> TestServer::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t TestServer::count(const std::string& method, const std::string& path) const {
  return requests_to(method, path).size();
}

void TestServer::clear_requests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

void TestServer::add_fault(Fault fault) {
  std::lock_guard l(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void TestServer::clear_faults() {
  std::lock_guard l(impl_->mu);
  impl_->faults.clear();
}

std::size_t TestServer::socket_count(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sockets.find(device_id);
  return it == impl_->sockets.end() ? 0 : it->second.size();
}

std::size_t TestServer::upgrades_accepted(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->upgrades.find(device_id);
  return it == impl_->upgrades.end() ? 0 : it->second;
}

bool TestServer::wait_for_sockets(const std::string& device_id, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    auto it = impl_->sockets.find(device_id);
    return (it == impl_->sockets.end() ? 0 : it->second.size()) >= n;
  });
}

bool TestServer::push(const std::string& device_id, const std::string& text) { return impl_->push(device_id, text); }

void TestServer::close_sockets(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> v;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->sockets.count(device_id)) v = impl_->sockets[device_id];
  }
  for (auto& s : v) s->close();
}

void TestServer::drop_sockets(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> v;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->sockets.count(device_id)) v = impl_->sockets[device_id];
  }
  for (auto& s : v) s->drop();
}

void TestServer::refuse_upgrades(unsigned status, std::string body, int times) {
  std::lock_guard l(impl_->mu);
  impl_->refusals.push_back(Impl::Refusal{status, std::move(body), times});
}

std::vector<std::string> TestServer::ws_messages(const std::string& device_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->ws_received.find(device_id);
  return it == impl_->ws_received.end() ? std::vector<std::string>{} : it->second;
}

bool TestServer::wait_for_ws_message(const std::string& device_id, const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    auto it = impl_->ws_received.find(device_id);
    if (it == impl_->ws_received.end()) return false;
    for (const auto& m : it->second)
      if (pred(m)) return true;
    return false;
  });
}

// ---------------------------------------------------------------------------------------
// Test PKI

namespace {

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyDel> make_key() {
  return std::unique_ptr<EVP_PKEY, PkeyDel>(EVP_EC_gen("P-256"));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("make_test_pki: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, X509Del> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                         long serial, bool ca, const std::string& san) {
  std::unique_ptr<X509, X509Del> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(cert.get(), iss, NID_subject_alt_name, san.c_str());
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) throw std::runtime_error("make_test_pki: sign failed");
  return cert;
}

std::string cert_pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& subject_alt_names) {
  auto ca_key = make_key();
  auto leaf_key = make_key();
  if (!ca_key || !leaf_key) throw std::runtime_error("make_test_pki: key generation failed");
  auto ca = make_cert(ca_key.get(), "Quillbarrow Test CA", nullptr, ca_key.get(), 1, true, "");
  std::string san;
  for (const auto& s : subject_alt_names) san += (san.empty() ? "" : ",") + s;
  auto leaf = make_cert(leaf_key.get(), "test server", ca.get(), ca_key.get(), 2, false, san);
  return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

}  // namespace quil::test
