// TestServer: an in-process stand-in for the service, for tests of the whole project.
//
// Contract
// - Listens on 127.0.0.1 with a port the system assigns (url() gives "http://127.0.0.1:PORT",
//   or https when Options carries a certificate), serves on its own threads, and keeps all
//   state in memory. Everything lives below "/v1": the auth, account, device, pairing, share
//   and transfer operations with their JSON records, relay blobs (stored as the raw bytes the
//   client PUT), and the live-session WebSocket "/v1/ws" (upgrade checked against the bearer
//   token).
// - Tokens: access tokens expire after `access_ttl` seconds of the server's clock (set_clock);
//   a refresh rotates both tokens and retires the old refresh token. Errors are JSON bodies
//   {"error": code, "message": text}: "unauthorized", "token_expired", "device_revoked",
//   "invalid_refresh_token", "invalid_credentials", "invite_required" (no invite code where
//   one is required), "invalid_invite_code", "registration_closed", "email_taken",
//   "not_found", "bad_request", "invalid_pairing_code" (unknown or expired code), "own_device"
//   (a code of the redeemer's own account), "too_many" (429, see attempt_limit), "forbidden".
// - Attempt limit (off by default): failed logins of one e-mail address, and failed
//   redemptions of one account, are counted; once `attempt_limit` failures stand, further
//   attempts answer "too_many" until `attempt_window` seconds of the server's clock have
//   passed since the last counted failure.
// - Tests seed state (accounts, invite codes, devices with keys and tokens, shares, transfers,
//   blobs), look at every request the server received (method, target, headers, body; of a
//   body over 4 MiB the log keeps the first 4 MiB and the length), script
//   faults for the next matching requests, and drive the WebSocket side (push a server message
//   to a device's sockets, close them cleanly, drop them, refuse upgrades with a status).
// - Server messages sent on its own when auto_events is on (the default): "transfer.ready" to
//   the receiver after a relay blob upload, "transfer.completed" to the sender after a
//   completion, "devices.changed" to the account's sockets after a rename, a redemption or a
//   share change, "device.revoked" after a device removal, "presence" to the account's other
//   devices when a device's socket opens or closes.
// - Answer delay (Options::answer_delay, set_answer_delay; 0 by default): every request is
//   held that long after it was read and recorded, before any fault's own delay.
// - Thread-safe: every method may be called from any thread while the server runs.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::test {

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // the target without its query, still percent-encoded
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;    // raw bytes; of a body over 4 MiB only its first 4 MiB
  std::uint64_t body_size = 0;  // the whole body's length
  std::uint64_t connection = 0;  // which TCP connection carried it (1, 2, ... in order of accept)

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  nlohmann::json json() const;  // the body as JSON (discarded value when it does not parse)
};

// A scripted fault, applied to the next `times` requests that match method and path.
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // empty: any path; else compared with RecordedRequest::path ("/v1/devices")
  int times = 1;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool cut = false;                    // then close the connection without an answer
  std::optional<unsigned> status;      // answer this status and body instead of the real handling
  std::string body;
  std::string content_type = "application/json";
  // Send the answer's body in this many pieces with a pause between them (0: in one go).
  int body_pieces = 0;
  std::chrono::milliseconds piece_pause{0};

  // Builders: Fault::answer(503).on("GET", "/v1/devices").repeat(3)
  static Fault answer(unsigned status, std::string body = "", std::string content_type = "application/json") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
  }
  static Fault cut_off() {
    Fault f;
    f.cut = true;
    return f;
  }
  static Fault wait(std::chrono::milliseconds d) {
    Fault f;
    f.delay = d;
    return f;
  }
  Fault& on(std::string m, std::string p) {
    method = std::move(m);
    path = std::move(p);
    return *this;
  }
  Fault& repeat(int n) {
    times = n;
    return *this;
  }
  Fault& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Fault& in_pieces(int n, std::chrono::milliseconds pause) {
    body_pieces = n;
    piece_pause = pause;
    return *this;
  }
};

// A test certificate authority and a leaf it signed.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
// SANs like "DNS:localhost", "IP:127.0.0.1".
TestPki make_test_pki(const std::vector<std::string>& subject_alt_names);

class TestServer {
 public:
  struct Options {
    std::string tls_cert_pem;  // both set: serve HTTPS / WSS
    std::string tls_key_pem;
    std::uint64_t access_ttl = 900;
    bool require_invite = false;
    bool registration_open = true;
    unsigned attempt_limit = 0;  // 0: no limit
    std::uint64_t attempt_window = 300;
    int threads = 2;
    std::uint16_t port = 0;  // 0: the system assigns one
    // Every request (WebSocket upgrades included) is answered this much later than it was
    // read, as a distant service would: one round trip costs at least this much.
    std::chrono::milliseconds answer_delay{0};
  };

  struct Tokens {
    std::string user_id;
    std::string device_id;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
  };

  struct DeviceSeed {
    std::string user_id;
    std::string name = "Test device";
    std::string id;  // empty: assigned
    std::string platform = "windows";
    std::string sign_public_key;  // empty: a fixed 43-character text
    std::string enc_public_key;
    std::vector<std::string> lan_addresses;
  };

  struct TransferSeed {
    std::string id;  // empty: assigned
    std::string from_device_id;
    std::string to_device_id;
    std::string mode = "relay";
    std::string state = "offered";
    std::uint64_t size = 0;
    std::string encrypted_meta = "meta";
    std::optional<std::string> batch_id;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;                              // scheme://127.0.0.1:port
  std::string url_with_host(const std::string& host) const;  // scheme://host:port
  std::string ws_url() const;                           // ws(s)://127.0.0.1:port/v1/ws
  void stop();

  // Seeding.
  void add_invite_code(const std::string& code);
  void set_require_invite(bool on);
  void set_registration_open(bool open);
  void set_attempt_limit(unsigned failures, std::uint64_t window_seconds = 300);
  std::string add_account(const std::string& email, const std::string& password,
                          const std::string& display_name, const std::string& id = "");
  Tokens add_device(const DeviceSeed& seed);
  // A fresh token pair for a device (ttl: the access token's lifetime, default access_ttl).
  Tokens issue_tokens(const std::string& device_id, std::optional<std::uint64_t> ttl = std::nullopt);
  void set_access_ttl(std::uint64_t seconds);
  // The device's LAN addresses become these, and its hellos no longer change them (a device
  // whose reported address does not reach it). False for an unknown device.
  bool pin_lan_addresses(const std::string& device_id, std::vector<std::string> addresses);
  // Options::answer_delay for the requests read from now on.
  void set_answer_delay(std::chrono::milliseconds delay);
  std::string add_share(const std::string& owner_user_id, const std::string& device_id,
                        const std::string& recipient_user_id);
  std::string add_transfer(const TransferSeed& seed);
  void put_blob(const std::string& transfer_id, std::string bytes);
  // A pairing code of an account for some of its devices; gives the code.
  std::string add_pairing_code(const std::string& owner_user_id, const std::vector<std::string>& device_ids,
                               std::uint64_t ttl_minutes = 10);
  // The access token stops being accepted (as if it had expired on the server).
  void revoke_access_token(const std::string& token);
  // The server's clock in UNIX seconds (default: the system clock).
  void set_clock(std::function<std::uint64_t()> now);
  void set_auto_events(bool on);

  // Looking at the state.
  std::optional<std::string> blob(const std::string& transfer_id) const;
  std::optional<nlohmann::json> transfer(const std::string& id) const;
  std::optional<nlohmann::json> device(const std::string& id) const;  // as GET /devices writes it
  std::optional<nlohmann::json> account(const std::string& user_id) const;
  std::vector<nlohmann::json> shares() const;
  bool access_token_valid(const std::string& token) const;
  bool refresh_token_valid(const std::string& token) const;

  // Requests received, in order of arrival (WebSocket upgrades included).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Faults.
  void add_fault(Fault fault);
  void clear_faults();

  // WebSocket.
  std::size_t socket_count(const std::string& device_id) const;
  std::size_t upgrades_accepted(const std::string& device_id) const;
  bool wait_for_sockets(const std::string& device_id, std::size_t n, std::chrono::milliseconds timeout) const;
  // Sends one text frame to every open socket of the device; false when it has none.
  bool push(const std::string& device_id, const std::string& text);
  void close_sockets(const std::string& device_id);  // close handshake, status normal
  void drop_sockets(const std::string& device_id);   // TCP cut without a close frame
  // The next `times` upgrades are refused with this status and body.
  void refuse_upgrades(unsigned status, std::string body = "", int times = 1);
  // Text frames the device sent, in order.
  std::vector<std::string> ws_messages(const std::string& device_id) const;
  bool wait_for_ws_message(const std::string& device_id, const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil::test
