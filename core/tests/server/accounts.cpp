// Sign-in and the account: registration, login, token refresh and logout, the failed-attempt
// limit, bearer tokens, and the account's own record.
#include "server/test_server_impl.hpp"

namespace quil::test {

using namespace server_detail;

// Adds a new pair and leaves earlier ones in place, so one device can hold several. An unknown
// device id makes at() throw before either table changes. The ttl shortens or lengthens the access
// token only; the refresh token is stored with no expiry.
TestServer::Tokens TestServer::Impl::issue_locked(const std::string& device_id, std::optional<std::uint64_t> ttl) {
  Tokens t;
  const auto& d = devices.at(device_id);
  t.user_id = d.user_id;
  t.device_id = device_id;
  t.access_token = "at-" + random_hex(16);
  t.refresh_token = "rt-" + random_hex(16);
  t.expires_in = ttl.value_or(options.access_ttl);
  // The table holds an absolute time while the client is told a duration: issued at 1000 with a
  // ttl of 900, the token expires at 1900. A ttl of 0 gives a token that is expired at once.
  access[t.access_token] = TokenRec{device_id, now() + t.expires_in};
  refresh[t.refresh_token] = device_id;
  return t;
}

// Both tables are keyed by token, so finding a device's entries takes a full walk. erase() returns
// the next valid iterator, which is why the loops have no step of their own.
void TestServer::Impl::drop_tokens_locked(const std::string& device_id) {
  for (auto it = access.begin(); it != access.end();)
    it = it->second.device_id == device_id ? access.erase(it) : std::next(it);
  for (auto it = refresh.begin(); it != refresh.end();)
    it = it->second == device_id ? refresh.erase(it) : std::next(it);
}

bool TestServer::Impl::attempts_exhausted_locked(const std::string& key) {
  if (options.attempt_limit == 0) return false;
  auto it = attempts.find(key);
  if (it == attempts.end()) return false;
  // The window runs from the latest failure, not the first. With a limit of 3 and a window of 60,
  // failures at 0, 10 and 20 block the key until 80, when the record is dropped and counting
  // starts afresh.
  if (now() >= it->second.last + options.attempt_window) {
    attempts.erase(it);
    return false;
  }
  return it->second.failures >= options.attempt_limit;
}
void TestServer::Impl::count_failure_locked(const std::string& key) {
  if (options.attempt_limit == 0) return;
  auto& a = attempts[key];
  ++a.failures;
  a.last = now();
}

// Returns the refusal to send, or nullopt once the caller is known. The caller is filled in only
// on success. The scheme is matched with its exact case, and the 7 skipped characters are "Bearer
// " with its space.
std::optional<Answer> TestServer::Impl::authenticate_locked(const RecordedRequest& r, Caller& who) {
  auto h = r.header("authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return err(401, "unauthorized", "missing bearer token");
  auto it = access.find(h->substr(7));
  if (it == access.end()) {
    return err(401, "unauthorized", "invalid access token");
  }
  auto dit = devices.find(it->second.device_id);
  if (dit == devices.end()) return err(401, "unauthorized", "unknown device");
  // Checked before expiry, so a revoked device whose token has also run out is told device_revoked
  // rather than token_expired.
  if (dit->second.revoked) return err(401, "device_revoked", "this device has been revoked");
  // The expiry second itself is already too late: a token expiring at 1900 is refused at 1900.
  if (it->second.expires_at <= now()) return err(401, "token_expired", "access token expired");
  who.user = dit->second.user_id;
  who.device = dit->second.id;
  return std::nullopt;
}

std::optional<Answer> TestServer::Impl::auth_locked(Call& c, Outbox& out) {
  if (c.seg(1) == "register") {
    if (!options.registration_open) return err(403, "registration_closed", "registration is closed");
    if (!c.need("email") || !c.need("password")) return err(400, "bad_request", "email and password required");
    const std::string email = c.body["email"];
    // Deleted accounts stay in the table but are passed over, so their address can be registered
    // again.
    for (const auto& [id, acc] : accounts)
      if (!acc.deleted && acc.email == email) return err(409, "email_taken", "an account with this e-mail address exists");
    if (options.require_invite) {
      if (!c.need("inviteCode")) return err(403, "invite_required", "an invite code is required");
      if (!invites.count(c.body["inviteCode"].get<std::string>()))
        return err(403, "invalid_invite_code", "unknown or used invite code");
      // A code works once. It is used up only after the other checks have passed, so a
      // registration refused for a taken address leaves it usable.
      invites.erase(c.body["inviteCode"].get<std::string>());
    }
    Account acc{new_id("u-"), email, c.body["password"], c.need("displayName") ? c.body["displayName"].get<std::string>() : ""};
    accounts[acc.id] = acc;
    return ok_json({{"userId", acc.id}}, 201);
  }
  if (c.seg(1) == "login") {
    if (!c.need("email") || !c.need("password") || !c.body.contains("device") || !c.body["device"].is_object())
      return err(400, "bad_request", "email, password and device required");
    const auto& dv = c.body["device"];
    for (const char* k : {"name", "platform", "signPublicKey", "encPublicKey"})
      if (!dv.contains(k) || !dv[k].is_string()) return err(400, "bad_request", std::string("device.") + k);
    // Failures are counted per address as sent, whether or not an account has it. The limit is
    // tested before the password, so even the right one gets 429 while blocked, and those refused
    // tries do not lengthen the block.
    const std::string attempt_key = "login:" + c.body["email"].get<std::string>();
    if (attempts_exhausted_locked(attempt_key)) return err(429, "too_many", "too many failed attempts");
    const Account* acc = nullptr;
    for (const auto& [id, a] : accounts)
      if (!a.deleted && a.email == c.body["email"] && a.password == c.body["password"]) acc = &a;
    if (!acc) {
      count_failure_locked(attempt_key);
      return err(401, "invalid_credentials", "wrong e-mail address or password");
    }
    std::string dev_id;
    // The signing key identifies a device within the account: logging in again with a known key
    // keeps the device id, and a new key creates a new device.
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
    // Runs for new and known devices alike, so a repeated login refreshes the name, platform and
    // encryption key.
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
  if (c.seg(1) == "refresh") {
    if (!c.need("refreshToken")) return err(400, "bad_request", "refreshToken required");
    auto it = refresh.find(c.body["refreshToken"].get<std::string>());
    if (it == refresh.end()) return err(401, "invalid_refresh_token", "refresh token is not valid");
    // Copied out because erasing the entry invalidates the iterator.
    const std::string dev = it->second;
    // Each refresh token is good for one use, and it is spent even when the device turns out to be
    // revoked. Access tokens issued earlier stay valid until they expire.
    refresh.erase(it);
    if (devices.at(dev).revoked) return err(401, "device_revoked", "this device has been revoked");
    auto t = issue_locked(dev, std::nullopt);
    return ok_json({{"accessToken", t.access_token},
                    {"refreshToken", t.refresh_token},
                    {"accessTokenExpiresIn", t.expires_in}});
  }
  return std::nullopt;
}

// Needs the caller already set, since logout and the account lookup both rely on it. Returns
// nullopt when the path or method is not one of its own.
std::optional<Answer> TestServer::Impl::account_locked(Call& c) {
  if (c.n == 2 && c.seg(0) == "auth" && c.seg(1) == "logout" && c.m == "POST") {
    drop_tokens_locked(c.who.device);
    return no_content();
  }

  if (c.n == 1 && c.seg(0) == "account") {
    auto& acc = accounts.at(c.who.user);
    if (c.m == "GET") return ok_json({{"userId", acc.id}, {"email", acc.email}, {"displayName", acc.display_name}});
    if (c.m == "PATCH") {
      if (!c.need("displayName")) return err(400, "bad_request", "displayName required");
      acc.display_name = c.body["displayName"];
      return ok_json({{"userId", acc.id}, {"email", acc.email}, {"displayName", acc.display_name}});
    }
    if (c.m == "DELETE") {
      if (!c.need("password") || c.body["password"] != acc.password) return err(403, "forbidden", "wrong password");
      const std::string uid = acc.id;
      // Revoking and dropping tokens go together: the account's devices can neither use an old
      // access token nor refresh one.
      for (const auto& id : account_devices_locked(uid)) {
        devices[id].revoked = true;
        drop_tokens_locked(id);
      }
      // Shares go in both directions, those the user gave and those received. The account record
      // itself is only marked deleted.
      std::erase_if(shares, [&](const ShareRec& s) { return s.owner_user_id == uid || s.recipient_user_id == uid; });
      acc.deleted = true;
      return no_content();
    }
  }
  return std::nullopt;
}

}  // namespace quil::test
