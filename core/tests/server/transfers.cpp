// Transfer records and their relay blobs: offers, the lists of a device, cancel and complete,
// and the upload and download of a relay transfer's encrypted bytes.
#include "server/test_server_impl.hpp"

namespace quil::test {

using json = nlohmann::json;
using namespace server_detail;

// Replies that describe a transfer and the events share this form. batchId and blobSize are
// present even when unset, as null, so a reader tests the value and not the key.
json server_detail::transfer_json(const TransferRec& t) {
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

std::string TestServer::Impl::new_transfer_id() {
  std::string h = random_hex(16);
  h[12] = '4';
  // With the '4' at index 12 this gives the form of a version 4 UUID, whose variant digit is 8, 9,
  // a or b. A '7' here has the character code 55, and 55 % 4 is 3, so it becomes 'b'.
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// An empty result means that no route here matched; a refused request comes back as an error
// Answer instead. Events are appended to out and not sent here, and no lock is taken inside.
std::optional<Answer> TestServer::Impl::transfers_locked(Call& c, Outbox& out) {
  if (c.seg(0) == "transfers") {
    if (c.n == 1 && c.m == "POST") {
      // The size must be a non-negative integer: 0 passes, while -1, 1.5 and "10" give 400.
      if (!c.need("toDeviceId") || !c.need("mode") || !c.need("encryptedMeta") || !c.body.contains("size") ||
          !c.body["size"].is_number_unsigned())
        return err(400, "bad_request", "toDeviceId, mode, size and encryptedMeta required");
      const std::string mode = c.body["mode"];
      if (mode != "direct" && mode != "relay") return err(400, "bad_request", "unknown mode");
      if (!device_visible_locked(c.who.user, c.body["toDeviceId"])) return err(404, "not_found", "unknown device");
      TransferRec t;
      t.id = new_transfer_id();
      // A batchId may be left out, but an explicit null is refused. Nothing has been stored yet,
      // so returning here leaves no half-made transfer.
      if (c.body.contains("batchId")) {
        if (!c.body["batchId"].is_string()) return err(400, "bad_request", "batchId is a string");
        t.batch_id = c.body["batchId"].get<std::string>();
      }
      t.from = c.who.device;
      t.to = c.body["toDeviceId"];
      t.mode = mode;
      t.state = "offered";
      t.size = c.body["size"];
      t.meta = c.body["encryptedMeta"];
      t.created_at = t.updated_at = iso_time(now());
      t.expires_at = iso_time(now() + 86400);
      transfers[t.id] = t;
      // The map alone would lose the order of creation. Both must hold the same ids, because the
      // listing looks each one up with at(), which throws on a missing key.
      transfer_order.push_back(t.id);
      return ok_json(transfer_json(t), 201);
    }
    if (c.n == 1 && c.m == "GET") {
      auto q = parse_query(c.r.query);
      const auto dir = q.count("direction") ? q["direction"] : "";
      if (dir != "incoming" && dir != "outgoing") return err(400, "bad_request", "direction required");
      json list = json::array();
      for (const auto& id : transfer_order) {
        const auto& t = transfers.at(id);
        if ((dir == "incoming" ? t.to : t.from) != c.who.device) continue;
        if (q.count("state") && q["state"] != t.state) continue;
        list.push_back(transfer_json(t));
      }
      return ok_json({{"transfers", list}});
    }
    if (c.n == 3) {
      auto it = transfers.find(c.seg(1));
      // A device that is neither end gets the same answer as for an unknown id. The 403 replies
      // below go to the wrong one of the two ends.
      if (it == transfers.end() || (it->second.from != c.who.device && it->second.to != c.who.device))
        return err(404, "not_found", "no such transfer");
      auto& t = it->second;
      const std::string what = c.seg(2);
      // Either end may cancel. Erasing does nothing when no blob was stored, as for a direct
      // transfer.
      if (what == "cancel" && c.m == "POST") {
        t.state = "cancelled";
        t.updated_at = iso_time(now());
        blobs.erase(t.id);
        return ok_json(transfer_json(t));
      }
      if (what == "complete" && c.m == "POST") {
        if (t.to != c.who.device) return err(403, "forbidden", "only the receiver completes a transfer");
        t.state = "completed";
        t.updated_at = iso_time(now());
        blobs.erase(t.id);
        // Built after the state change, so the sender's event already shows "completed".
        out.emplace_back(t.from, json{{"type", "transfer.completed"}, {"transfer", transfer_json(t)}}.dump());
        return ok_json(transfer_json(t));
      }
      if (what == "blob" && c.m == "PUT") {
        if (t.from != c.who.device) return err(403, "forbidden", "only the sender uploads");
        if (t.mode != "relay") return err(400, "bad_request", "not a relay transfer");
        // This allows one upload per transfer: the first moves the state to "uploaded", so a
        // second PUT gets 409, as does one after cancel or complete.
        if (t.state != "offered") return err(409, "bad_request", "transfer is " + t.state);
        // Taken before the move below, after which the body's length is unspecified.
        t.blob_size = c.r.body.size();
        blobs[t.id] = std::make_shared<const std::string>(std::move(c.r.body));
        c.r.body.clear();
        t.state = "uploaded";
        t.updated_at = iso_time(now());
        out.emplace_back(t.to, json{{"type", "transfer.ready"}, {"transfer", transfer_json(t)}}.dump());
        return ok_json(transfer_json(t));
      }
      if (what == "blob" && c.m == "GET") {
        if (t.to != c.who.device) return err(403, "forbidden", "only the receiver downloads");
        auto b = blobs.find(t.id);
        if (b == blobs.end()) return err(404, "not_found", "no blob");
        Answer a{200, "", "application/octet-stream"};
        // The answer shares ownership of the bytes, so a cancel or complete that erases the map
        // entry does not free them while this answer still holds them.
        a.blob = b->second;
        return a;
      }
    }
  }
  return std::nullopt;
}

}  // namespace quil::test
