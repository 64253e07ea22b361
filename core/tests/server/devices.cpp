// Devices, pairing codes and shares: the records of which device an account sees, and the
// changes to them that the account's devices are told about.
#include "server/test_server_impl.hpp"

#include <algorithm>
#include <cctype>

namespace quil::test {

using json = nlohmann::json;
using namespace server_detail;

// Serves the calls on devices, pairing codes and shares from the in-memory records. Each handler
// runs with the state lock held and returns nullopt when path and method are not its own, so that
// route_locked can try the next. A change edits the records first and then queues messages in the
// Outbox, which handle sends after unlocking. Revoked devices keep their record with a flag, so
// lookups test both presence and the flag. Access to another account's device rests on a ShareRec,
// made by redeeming a pairing code or by PUT on an account's shares.
json TestServer::Impl::device_json_locked(const DeviceRec& d, const std::string& viewer_device, const std::string& viewer_user) const {
  json j = {{"id", d.id},
            {"name", d.name},
            {"platform", d.platform},
            {"signPublicKey", d.sign_pk},
            {"encPublicKey", d.enc_pk},
            {"online", sockets.count(d.id) && !sockets.at(d.id).empty()},
            {"lanAddresses", d.lan},
            {"createdAt", d.created_at},
            {"current", d.id == viewer_device}};
  // The key is present either way: a device with no recorded time shows null.
  j["lastSeenAt"] = d.last_seen_at ? json(*d.last_seen_at) : json(nullptr);
  // Compares owners only and does not look for a ShareRec, so callers must already know that the
  // viewer may see the device.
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

// Revocation is tested before ownership and shares, so a revoked device is hidden from its owner
// and from recipients even while ShareRecs for it remain.
bool TestServer::Impl::device_visible_locked(const std::string& user, const std::string& device_id) const {
  auto it = devices.find(device_id);
  if (it == devices.end() || it->second.revoked) return false;
  if (it->second.user_id == user) return true;
  for (const auto& s : shares)
    if (s.device_id == device_id && s.recipient_user_id == user) return true;
  return false;
}

// Gives owned devices only, in device_order. Devices shared with the user are left out, so
// notify_account_locked, which walks this list, does not reach another account's devices.
std::vector<std::string> TestServer::Impl::account_devices_locked(const std::string& user) const {
  std::vector<std::string> out;
  for (const auto& id : device_order) {
    const auto& d = devices.at(id);
    if (d.user_id == user && !d.revoked) out.push_back(id);
  }
  return out;
}

// Shows the other party: granted true names the recipient to the owner, false names the owner to
// the recipient. A device without a record gives an empty name, but a missing account makes at()
// throw.
json TestServer::Impl::share_view_locked(const ShareRec& s, bool granted) const {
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

std::optional<Answer> TestServer::Impl::devices_locked(Call& c, Outbox& out) {
  if (c.seg(0) == "devices") {
    if (c.n == 1 && c.m == "GET") {
      json list = json::array();
      // Own and shared devices come mixed in the one list, in device_order; the "shared" field
      // tells them apart.
      for (const auto& id : device_order) {
        const auto& d = devices.at(id);
        if (d.revoked) continue;
        if (device_visible_locked(c.who.user, id)) list.push_back(device_json_locked(d, c.who.device, c.who.user));
      }
      return ok_json({{"devices", list}});
    }
    if (c.n == 2) {
      auto it = devices.find(c.seg(1));
      // A recipient can list a shared device but not rename or revoke it, and gets the same 404 as
      // for an unknown id.
      if (it == devices.end() || it->second.revoked || it->second.user_id != c.who.user)
        return err(404, "not_found", "no such device");
      if (c.m == "PATCH") {
        if (!c.need("name")) return err(400, "bad_request", "name required");
        it->second.name = c.body["name"];
        notify_account_locked(out, c.who.user, R"({"type":"devices.changed"})");
        return ok_json(device_json_locked(it->second, c.who.device, c.who.user));
      }
      if (c.m == "DELETE") {
        // Only flagged, not erased: a pairing may still hold this id, and redeem looks it up with
        // devices.at(), which would throw if the record were gone.
        it->second.revoked = true;
        drop_tokens_locked(it->first);
        const std::string text = json{{"type", "device.revoked"}, {"deviceId", it->first}}.dump();
        notify_account_locked(out, c.who.user, text);
        // The flag set above already keeps this device out of account_devices_locked, so the
        // account message misses it. It needs a copy addressed to it directly.
        out.emplace_back(it->first, text);
        return no_content();
      }
    }
  }
  return std::nullopt;
}

std::optional<Answer> TestServer::Impl::pairing_locked(Call& c, Outbox& out) {
  if (c.seg(0) == "pairing-codes" && c.m == "POST") {
    if (c.n == 1) {
      if (!c.body.is_object() || !c.body.contains("deviceIds") || !c.body["deviceIds"].is_array() ||
          !c.body.contains("ttlMinutes") || !c.body["ttlMinutes"].is_number_unsigned())
        return err(400, "bad_request", "deviceIds and ttlMinutes required");
      // Filled as a local record, so a bad id part way through the list refuses the call with
      // nothing stored.
      PairingRec p;
      p.owner_user_id = c.who.user;
      json named = json::array();
      for (const auto& id : c.body["deviceIds"]) {
        if (!id.is_string()) return err(400, "bad_request", "device ids are strings");
        auto it = devices.find(id.get<std::string>());
        if (it == devices.end() || it->second.revoked || it->second.user_id != c.who.user)
          return err(400, "bad_request", "unknown device");
        p.device_ids.push_back(it->first);
        named.push_back({{"id", it->first}, {"name", it->second.name}});
      }
      // Minutes become seconds: a ttlMinutes of 10 gives now() + 600. Zero gives a code that is
      // already expired, since redeem refuses expires_at <= now().
      p.expires_at = now() + 60 * c.body["ttlMinutes"].get<std::uint64_t>();
      std::string code;
      // Draws again while the code is taken, because the assignment below would overwrite the
      // other pairing. Upper-casing comes before the check so that the stored form is what is
      // compared; redeem looks up the exact text and does not fold case.
      do {
        code = random_hex(4);
        for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      } while (pairings.count(code));
      pairings[code] = p;
      return ok_json({{"code", code}, {"expiresAt", iso_time(p.expires_at)}, {"devices", named}}, 201);
    }
    if (c.n == 2 && c.seg(1) == "redeem") {
      if (!c.need("code")) return err(400, "bad_request", "code required");
      const std::string attempt_key = "redeem:" + c.who.user;
      // Failures are counted per redeeming account, and the limit is tested before the lookup, so
      // an exhausted account gets 429 even with a valid code.
      if (attempts_exhausted_locked(attempt_key)) return err(429, "too_many", "too many failed attempts");
      auto it = pairings.find(c.body["code"].get<std::string>());
      if (it == pairings.end() || it->second.expires_at <= now()) {
        count_failure_locked(attempt_key);
        return err(404, "invalid_pairing_code", "unknown, used or expired pairing code");
      }
      // Leaves before the erase and without counting a failure, so an owner who tries the code
      // does not use it up for the recipient.
      if (it->second.owner_user_id == c.who.user) return err(409, "own_device", "these devices are already yours");
      // Copied because the erase destroys the record that the iterator points to. Erasing here is
      // what makes a code work once.
      const auto p = it->second;
      pairings.erase(it);
      const auto& owner = accounts.at(p.owner_user_id);
      json named = json::array();
      for (const auto& id : p.device_ids) {
        const auto& d = devices.at(id);
        // Devices revoked since the code was made are passed over. If that leaves none, the call
        // still succeeds with an empty list and the code is spent.
        if (d.revoked) continue;
        // A device the caller already has gets no second ShareRec but is still named in the
        // answer. The scan also sees shares pushed earlier in this loop, so an id listed twice in
        // the pairing adds one share.
        bool have = false;
        for (const auto& s : shares)
          if (s.device_id == id && s.recipient_user_id == c.who.user) have = true;
        if (!have) shares.push_back(ShareRec{new_id("s-"), p.owner_user_id, id, c.who.user, iso_time(now())});
        named.push_back({{"id", id}, {"name", d.name}});
      }
      notify_account_locked(out, c.who.user, R"({"type":"devices.changed"})");
      notify_account_locked(out, p.owner_user_id, R"({"type":"devices.changed"})");
      return ok_json({{"ownerEmail", owner.email},
                      {"ownerName", owner.display_name},
                      {"ownerUserId", owner.id},
                      {"devices", named}});
    }
  }
  return std::nullopt;
}

std::optional<Answer> TestServer::Impl::shares_locked(Call& c, Outbox& out) {
  if (c.seg(0) == "shares") {
    if (c.n == 1 && c.m == "GET") {
      json granted = json::array(), received = json::array();
      for (const auto& s : shares) {
        if (s.owner_user_id == c.who.user) granted.push_back(share_view_locked(s, true));
        if (s.recipient_user_id == c.who.user) received.push_back(share_view_locked(s, false));
      }
      return ok_json({{"granted", granted}, {"received", received}});
    }
    if (c.n == 2 && c.m == "DELETE") {
      for (auto it = shares.begin(); it != shares.end(); ++it) {
        // Either side may end a share. A share between two other accounts reads as not found.
        if (it->id == c.seg(1) && (it->owner_user_id == c.who.user || it->recipient_user_id == c.who.user)) {
          // Copied out before the erase, which invalidates the iterator and its strings; returning
          // straight afterwards keeps the loop from advancing it.
          const auto other = it->owner_user_id == c.who.user ? it->recipient_user_id : it->owner_user_id;
          shares.erase(it);
          notify_account_locked(out, other, R"({"type":"devices.changed"})");
          return no_content();
        }
      }
      return err(404, "not_found", "no such share");
    }
    if (c.n == 3 && c.seg(1) == "accounts") {
      const std::string other = c.seg(2);
      if (!accounts.count(other)) return err(404, "not_found", "no such account");
      if (c.m == "DELETE") {
        // Ends sharing in both directions between the two accounts. Having nothing to remove is no
        // error: the answer and the message are the same.
        std::erase_if(shares, [&](const ShareRec& s) {
          return (s.owner_user_id == c.who.user && s.recipient_user_id == other) ||
                 (s.owner_user_id == other && s.recipient_user_id == c.who.user);
        });
        notify_account_locked(out, other, R"({"type":"devices.changed"})");
        return no_content();
      }
      if (c.m == "PUT") {
        if (!c.body.is_object() || !c.body.contains("deviceIds") || !c.body["deviceIds"].is_array())
          return err(400, "bad_request", "deviceIds required");
        // The complete set of the caller's devices that the other account is to have. It is
        // checked in full before shares is touched, so a refused call changes nothing.
        std::vector<std::string> wanted;
        for (const auto& id : c.body["deviceIds"]) {
          if (!id.is_string()) return err(400, "bad_request", "device ids are strings");
          auto it = devices.find(id.get<std::string>());
          if (it == devices.end() || it->second.revoked || it->second.user_id != c.who.user)
            return err(400, "bad_request", "unknown device");
          wanted.push_back(it->first);
        }
        // Replaces the set by difference: with A and B shared and B and C wanted, A is removed
        // here, B stays and C is added below. An empty list removes each share from the caller to
        // this account; shares the other way are left alone.
        std::erase_if(shares, [&](const ShareRec& s) {
          return s.owner_user_id == c.who.user && s.recipient_user_id == other &&
                 std::find(wanted.begin(), wanted.end(), s.device_id) == wanted.end();
        });
        for (const auto& id : wanted) {
          // A share that stays keeps its id and createdAt, and an id repeated in wanted is added
          // once.
          bool have = false;
          for (const auto& s : shares)
            if (s.owner_user_id == c.who.user && s.recipient_user_id == other && s.device_id == id) have = true;
          if (!have) shares.push_back(ShareRec{new_id("s-"), c.who.user, id, other, iso_time(now())});
        }
        notify_account_locked(out, other, R"({"type":"devices.changed"})");
        return no_content();
      }
    }
  }
  return std::nullopt;
}

}  // namespace quil::test
