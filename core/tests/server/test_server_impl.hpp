// The test server's inside, shared by its source files (users of the server include only
// test_server.hpp).
//
// Contract
// - TestServer::Impl holds everything: the io_context and its threads, the listening socket,
//   and under `mu` the whole state (records, request log, scripted faults, live sockets).
//   Members whose name ends in _locked, and new_id and new_transfer_id, expect `mu` held by
//   the caller; the others take it where they touch the state.
// - A request is handled in one go under `mu` (route_locked); the server messages it causes
//   are gathered in an Outbox and sent once `mu` is released, since sending takes it again.
// - Where each part lives: test_server.cpp (start, stop, addresses, ids and clock),
//   connection.cpp (an HTTP connection: reading, recording, scripted faults, answering),
//   routes.cpp (the path below "/v1" to its handler), accounts.cpp (sign-in, tokens, the
//   account), devices.cpp (devices, pairing codes, shares), transfers.cpp (transfer records
//   and relay blobs), live_events.cpp (the WebSocket side and the server's own messages),
//   controls.cpp (what tests seed, look at and script), test_pki.cpp (test certificates).
#pragma once

#include "server/test_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace quil::test {

namespace server_detail {

struct Account {
  std::string id, email, password, display_name;
  // A deleted account stays in the map (its devices still name their owner) but can no longer
  // sign in, and its address is free again.
  bool deleted = false;
};
struct DeviceRec {
  std::string id, user_id, name, platform, sign_pk, enc_pk;
  std::vector<std::string> lan;
  bool lan_pinned = false;  // the device's hello no longer changes `lan`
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

inline Answer err(unsigned status, const std::string& code, const std::string& message) {
  return Answer{status, nlohmann::json{{"error", code}, {"message", message}}.dump()};
}
inline Answer ok_json(const nlohmann::json& j, unsigned status = 200) { return Answer{status, j.dump()}; }
inline Answer no_content() { return Answer{204, "", ""}; }

// The operations of a live WebSocket, run on the socket's strand.
struct WsHandle {
  virtual ~WsHandle() = default;
  virtual void push(std::string text) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
};

std::string lower(std::string_view s);
std::uint64_t system_now();
std::string iso_time(std::uint64_t secs);
std::string random_hex(std::size_t bytes);
// Query parameters, percent-decoded ("a=1&b" gives a: "1", b: "").
std::map<std::string, std::string> parse_query(std::string_view q);
nlohmann::json transfer_json(const TransferRec& t);

}  // namespace server_detail

struct TestServer::Impl : std::enable_shared_from_this<TestServer::Impl> {
  using Account = server_detail::Account;
  using DeviceRec = server_detail::DeviceRec;
  using TokenRec = server_detail::TokenRec;
  using PairingRec = server_detail::PairingRec;
  using ShareRec = server_detail::ShareRec;
  using TransferRec = server_detail::TransferRec;
  using Answer = server_detail::Answer;
  using WsHandle = server_detail::WsHandle;

  Options options;
  // Before the io_context: a TLS connection's frame left suspended at stop is destroyed with
  // the io_context, and its stream still refers to this context then.
  std::unique_ptr<boost::asio::ssl::context> tls;
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool stopped = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<std::uint64_t()> now = server_detail::system_now;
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

  // Messages to send once the lock is released: (device id, text).
  using Outbox = std::vector<std::pair<std::string, std::string>>;

  struct Caller {
    std::string user, device;
  };

  // One request on its way through the handlers.
  struct Call {
    RecordedRequest& r;  // a blob upload takes its body out of it
    const std::string m;  // the method
    const std::vector<std::string> segs;  // the path below "/v1", percent-decoded segments
    const std::size_t n;                  // segs.size()
    const nlohmann::json body;  // an object when empty, discarded when it does not parse
    Caller who;                 // empty until authenticated

    std::string seg(std::size_t i) const { return i < segs.size() ? segs[i] : std::string("\x01"); }
    bool need(const char* key) const { return body.is_object() && body.contains(key) && body[key].is_string(); }
  };

  // test_server.cpp
  std::string new_id(const char* prefix);

  // routes.cpp
  Answer handle(RecordedRequest& r);
  Answer route_locked(RecordedRequest& r, Outbox& out);

  // accounts.cpp
  Tokens issue_locked(const std::string& device_id, std::optional<std::uint64_t> ttl);
  void drop_tokens_locked(const std::string& device_id);
  // Whether the key has used up its failed attempts (the window restarts the count).
  bool attempts_exhausted_locked(const std::string& key);
  void count_failure_locked(const std::string& key);
  std::optional<Answer> authenticate_locked(const RecordedRequest& r, Caller& who);
  // The handlers give no answer for a request that is none of theirs.
  std::optional<Answer> auth_locked(Call& c, Outbox& out);  // register, login, refresh
  std::optional<Answer> account_locked(Call& c);             // logout, the account

  // devices.cpp
  nlohmann::json device_json_locked(const DeviceRec& d, const std::string& viewer_device,
                                    const std::string& viewer_user) const;
  bool device_visible_locked(const std::string& user, const std::string& device_id) const;
  std::vector<std::string> account_devices_locked(const std::string& user) const;
  nlohmann::json share_view_locked(const ShareRec& s, bool granted) const;
  std::optional<Answer> devices_locked(Call& c, Outbox& out);
  std::optional<Answer> pairing_locked(Call& c, Outbox& out);
  std::optional<Answer> shares_locked(Call& c, Outbox& out);

  // transfers.cpp
  // Transfer ids are UUIDs (version 4, hyphenated lower case), as the service issues them:
  // peers take a transfer id only in UUID form.
  std::string new_transfer_id();
  std::optional<Answer> transfers_locked(Call& c, Outbox& out);

  // live_events.cpp
  void notify_account_locked(Outbox& out, const std::string& user, const std::string& text,
                             const std::string& except = "");
  void send_all(const Outbox& out);
  bool push(const std::string& device_id, const std::string& text);
  // The upgrade request `req` of connection `s` (Stream: a TCP or TLS stream; Request: the
  // request as read), served as a WebSocket until it closes.
  template <typename Stream, typename Request>
  boost::asio::awaitable<void> serve_ws(Stream s, Request req, const RecordedRequest& r);

  // controls.cpp
  std::optional<Fault> take_fault(const RecordedRequest& r);

  // connection.cpp (Stream: a TCP or TLS stream)
  template <typename Stream>
  boost::asio::awaitable<bool> write_answer(Stream& s, unsigned version, bool keep_alive, const Answer& a,
                                            const std::optional<Fault>& f);
  template <typename Stream>
  boost::asio::awaitable<void> serve(Stream s);
  boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket sock);
  // One accepted connection, known to stop() while it is open.
  // It holds no reference to the server: a frame left suspended when the server stops goes
  // with the io_context, which the server owns.
  boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket sock);
};

}  // namespace quil::test
