// ApiClient: the logged-in device's client of the service's HTTP API.
//
// Contract
// - Holds the Session under an asynchronous session lock, an optional session file path and
//   one HttpClient (connections reused for every request of the device). Shared by reference
//   counting (std::shared_ptr); releasing it writes and sends nothing.
// - Requests go to the session's server address without its trailing "/" characters, then
//   "/v1", then the operation's path. Identifiers placed in a path are percent-encoded as one
//   path segment (encode_path_segment), so an identifier never changes which path is asked.
// - The authenticated frame (send_authorized): bearer token from access_token(), which renews
//   the tokens when `accessExpiresAt` is not more than the renewal margin (30 s) ahead of now;
//   a 401 answer with the code "device_revoked" is DeviceRevoked (no renewal); any other first
//   401 renews once (single flight: only when the token sent is still the current one) and
//   the request is sent once more; a second 401 is an ordinary Api error.
// - check_response: 2xx passes with its body unread; otherwise Api(status, error, message)
//   from an ApiError body, or Api(status, "http_error", the body as lossy UTF-8 text); of a
//   failed answer's body only the first 8 KiB (kMaxErrorBody) are read and kept.
// - Record answers are read up to 8 MiB (kMaxRecordBody); a longer one is an Http error and
//   is never held whole.
// - refresh_tokens: POST "/auth/refresh" without authorization, never retried; replaces both
//   tokens and the expiry, then writes the session file (when there is a path); a failed write
//   is the renewal's error (Io or Json) while the new tokens stay in memory.
// - Errors: Http (transport, time-outs, a success answer that is not the expected record),
//   Api, DeviceRevoked, Io and Json (session file), as each operation documents.
// - Threading: any number of coroutines may use one ApiClient at once, from any thread of the
//   io_context. The session lock is held only to copy a field, and for the whole of a
//   renewal (its request and the file write); never across an ordinary request.
// - Time: clock, renewal margin and HTTP time-outs come from ApiOptions (tests scale them).
#pragma once

#include "api/answer.hpp"
#include "api/http_client.hpp"
#include "crypto/identity.hpp"
#include "records/api.hpp"
#include "records/json.hpp"
#include "records/auth.hpp"
#include "records/transfer.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::api {

struct ApiOptions {
  HttpSettings http;  // connect 10 s, read 60 s; extra roots for tests only
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
  std::chrono::seconds renewal_margin{30};
};

class ApiClient : public std::enable_shared_from_this<ApiClient> {
 public:
  // The HTTP client with the fixed settings. Fails only on an internal fault of the TLS
  // set-up ("static HTTP client configuration").
  static Result<std::shared_ptr<HttpClient>> build_http_client(const ApiOptions& options = {});

  // A client that owns the session and has its own HTTP client. Cannot fail (an HTTP client
  // that refuses its fixed configuration stops the process).
  static std::shared_ptr<ApiClient> from_session(Session session, std::optional<std::filesystem::path> session_file,
                                                 ApiOptions options = {});

  // The client of the saved session: nullptr when the file does not exist; Io when it cannot
  // be read or opened, Json when it is not a Session. Blocking file read.
  static Result<std::shared_ptr<ApiClient>> load_saved_session(const std::filesystem::path& session_file,
                                                               ApiOptions options = {});

  ApiClient(Session session, std::optional<std::filesystem::path> session_file, std::shared_ptr<HttpClient> http,
            ApiOptions options);

  boost::asio::awaitable<Session> session_snapshot();
  boost::asio::awaitable<std::string> current_device_id();
  // The current access token, renewed first when it is near its expiry.
  boost::asio::awaitable<Result<std::string>> access_token();

  static boost::asio::awaitable<Result<HttpResponse>> check_response(HttpResponse response);

  // An authenticated request: the answer with a success status and its body unread.
  // `json_body` is a JSON text sent with "content-type: application/json".
  boost::asio::awaitable<Result<HttpResponse>> send_authorized(Method method, std::string path,
                                                               std::optional<std::string> json_body = std::nullopt);

  // send_authorized, then the whole body read by `reader` (Http when it does not read).
  template <typename T>
  boost::asio::awaitable<Result<T>> request_record(Method method, std::string path, std::optional<std::string> json_body,
                                                   Result<T> (*reader)(std::string_view));

  // The request address for a path: server address without trailing "/", "/v1", path.
  boost::asio::awaitable<std::string> request_url(std::string path);

  // ---- operations ----
  boost::asio::awaitable<Status> log_out();
  boost::asio::awaitable<Status> close_account(std::string password);
  boost::asio::awaitable<Result<Account>> fetch_account();
  boost::asio::awaitable<Result<Account>> change_display_name(std::string display_name);
  boost::asio::awaitable<Result<std::vector<Device>>> fetch_devices();
  boost::asio::awaitable<Result<Device>> change_device_name(std::string device_id, std::string name);
  boost::asio::awaitable<Status> remove_device(std::string device_id);
  boost::asio::awaitable<Result<PairingCode>> issue_pairing_code(std::vector<std::string> device_ids,
                                                                std::uint32_t ttl_minutes);
  boost::asio::awaitable<Result<Redeemed>> claim_pairing_code(std::string code);
  boost::asio::awaitable<Result<Shares>> fetch_shares();
  boost::asio::awaitable<Status> delete_share(std::string share_id);
  boost::asio::awaitable<Status> delete_account_shares(std::string user_id);
  boost::asio::awaitable<Status> replace_shared_devices(std::string user_id, std::vector<std::string> device_ids);
  boost::asio::awaitable<Result<Transfer>> create_transfer(CreateTransfer body);
  boost::asio::awaitable<Result<std::vector<Transfer>>> fetch_transfers(bool outgoing,
                                                                        std::optional<TransferState> state);
  boost::asio::awaitable<Result<Transfer>> cancel_transfer(std::string transfer_id);
  boost::asio::awaitable<Result<Transfer>> complete_transfer(std::string transfer_id);
  // One authorised PUT of the relay payload (content-type application/octet-stream, the given
  // content length); no renewal or retry after a 401, since the stream is consumed.
  boost::asio::awaitable<Result<Transfer>> upload_blob(std::string transfer_id, BodySource payload,
                                                       std::uint64_t payload_length);
  // The relay payload's answer with its body unread: read it with HttpResponse::read_some.
  boost::asio::awaitable<Result<HttpResponse>> download_blob(std::string transfer_id);

  // Writes the session to the session file (nothing without a path) while holding the session
  // lock. Errors: Io, Json.
  boost::asio::awaitable<Status> persist_session();

  // Drops the session file path under the session lock: no later renewal writes the file,
  // and a renewal writing it now has finished when this returns. For a host that stops using
  // this client while tasks may still hold it (the file may already belong to another login).
  boost::asio::awaitable<void> stop_saving_session();

  const std::shared_ptr<HttpClient>& http() const { return http_; }
  // Read only while no stop_saving_session can run (it changes the path under the lock).
  const std::optional<std::filesystem::path>& session_file() const { return session_file_; }

 private:
  friend struct ApiClientAccess;
  std::uint64_t now_seconds() const;
  // Renews the tokens of the session; the caller holds the session lock.
  boost::asio::awaitable<Status> refresh_tokens(Session& session);
  boost::asio::awaitable<Result<HttpResponse>> send_once(Method method, const std::string& url,
                                                         const std::string& token,
                                                         const std::optional<std::string>& json_body);
  boost::asio::awaitable<Result<std::string>> read_body_text(Method method, std::string path,
                                                             std::optional<std::string> json_body);
  boost::asio::awaitable<Status> send_dropped(Method method, std::string path,
                                              std::optional<std::string> json_body = std::nullopt);

  std::optional<std::filesystem::path> session_file_;
  std::shared_ptr<HttpClient> http_;
  AsyncMutex session_lock_;
  Session session_;  // guarded by session_lock_
  ApiOptions options_;
};

// Logs in with a short-lived HTTP client and makes the device's ApiClient (the identity must
// outlive the returned awaitable); the new session is
// written to the session file (when given) before the client is handed out. Errors: Http,
// Api, and the session writer's Io or Json.
boost::asio::awaitable<Result<std::shared_ptr<ApiClient>>> log_in(
    std::string server_url, std::string email, std::string password, std::string device_name, std::string platform,
    const crypto::DeviceIdentity& identity, std::optional<std::filesystem::path> session_file, ApiOptions options = {});

// Registers an account; gives its user identifier. Invite code and display name are sent
// trimmed of Unicode white space at both ends (as every text of the user's is) and only when
// not blank. Errors: Http, Api.
boost::asio::awaitable<Result<std::string>> register_account(std::string server_url, std::string email,
                                                             std::string password,
                                                             std::optional<std::string> invite_code,
                                                             std::optional<std::string> display_name,
                                                             ApiOptions options = {});

// The server address without its trailing "/" characters.
std::string trim_server_url(std::string_view server_url);

// ---------------------------------------------------------------------------------------

template <typename T>
boost::asio::awaitable<Result<T>> ApiClient::request_record(Method method, std::string path,
                                                            std::optional<std::string> json_body,
                                                            Result<T> (*reader)(std::string_view)) {
  auto task = read_body_text(method, std::move(path), std::move(json_body));
  auto text = co_await std::move(task);
  if (!text.ok()) co_return std::move(text).error();
  co_return read_answer_record(text.value(), reader);
}

}  // namespace quil::api
