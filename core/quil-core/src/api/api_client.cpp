/*
 * Sends the device's requests to the service and keeps its token pair fresh. An operation builds a
 * path and perhaps a JSON body, and most go through send_authorized, which gets a token, sends,
 * checks the status and may renew and resend; request_record then reads the body as a record,
 * while send_dropped ignores it. Renewal, login, registration and the blob upload use
 * send_for_text instead, which has no retry. The session is shared by all coroutines and is read
 * or changed under session_lock_, so helpers that take the lock must not be called by code already
 * holding it.
 */
#include "api/api_client.hpp"

#include "crypto/session_store.hpp"
#include "discovery/utf8.hpp"
#include "records/json.hpp"
#include "util/blocking_pool.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

// g++ 12 destroys aggregate and closure temporaries that stand inside a co_await expression
// twice. Every awaited call below is therefore made from named values: the awaitable is
// created first (`auto task = f(...)`) and then awaited.

namespace quil::api {

namespace asio = boost::asio;

namespace {

// Whole seconds since the epoch, with times before it clamped to 0. Without the clamp, -1 would
// convert to 18446744073709551615 and any stored expiry would look long past.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A JSON body as text; Json when a text in it is not UTF-8.
Result<std::string> json_text(const nlohmann::json& j) {
  // With its default settings dump() throws on text that is not valid UTF-8. Catching here keeps
  // the exception out of the coroutines, which report errors as values.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return CoreError::json(e.what());
  }
}

// The comparison is made before adding, because the sum itself could wrap round to a small number.
// With a = UINT64_MAX - 5 and b = 10, a is above UINT64_MAX - 10, so the result is UINT64_MAX;
// 1000 and 30 give 1030.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The body text of a success answer to one request, sent as it is (no authorization, no
// renewal); a failed answer is the error of check_response.
asio::awaitable<Result<std::string>> send_for_text(HttpClient& http, HttpRequest req) {
  auto send = http.send(std::move(req));
  auto answer = co_await std::move(send);
  if (!answer.ok()) co_return std::move(answer).error();
  // The status is judged before the body is read, so a failed answer goes through the short prefix
  // read of check_response and read_all runs on success answers only.
  auto check = ApiClient::check_response(std::move(answer).value());
  auto checked = co_await std::move(check);
  if (!checked.ok()) co_return std::move(checked).error();
  auto read = checked->read_all();
  co_return co_await std::move(read);
}

}  // namespace

// Callers append "/v1" straight after this, so a slash left at the end would be doubled. "host//"
// gives "host", and an address made only of slashes gives an empty text.
std::string trim_server_url(std::string_view server_url) {
  std::size_t n = server_url.size();
  while (n > 0 && server_url[n - 1] == '/') --n;
  return std::string(server_url.substr(0, n));
}

// Whatever reason HttpClient::create gives is replaced by one fixed text, so callers can rely on
// the wording but do not learn the cause.
Result<std::shared_ptr<HttpClient>> ApiClient::build_http_client(const ApiOptions& options) {
  auto c = HttpClient::create(options.http);
  if (!c.ok()) return CoreError::http("static HTTP client configuration");
  return c;
}

// Makes no request and writes no file: the session is first saved by persist_session or by a
// renewal. Code that must survive a failing HTTP set-up has to call build_http_client itself, as
// post_plain does.
std::shared_ptr<ApiClient> ApiClient::from_session(Session session, std::optional<std::filesystem::path> session_file,
                                                   ApiOptions options) {
  auto http = build_http_client(options);
  if (!http.ok()) {
    std::fputs("static HTTP client configuration\n", stderr);
    std::abort();
  }
  return std::make_shared<ApiClient>(std::move(session), std::move(session_file), std::move(http).value(),
                                     std::move(options));
}

Result<std::shared_ptr<ApiClient>> ApiClient::load_saved_session(const std::filesystem::path& session_file,
                                                                 ApiOptions options) {
  auto loaded = crypto::load_session(session_file);
  if (!loaded.ok()) return std::move(loaded).error();
  // A missing session is a success holding a null pointer, so callers must test the pointer as
  // well as the Result before using the client.
  if (!loaded.value()) return std::shared_ptr<ApiClient>();
  return from_session(std::move(*loaded.value()), session_file, std::move(options));
}

// `http` must not be null, since requests dereference it without a check. The session is taken as
// it is, even if its access token has expired; the first access_token call then renews it.
ApiClient::ApiClient(Session session, std::optional<std::filesystem::path> session_file,
                     std::shared_ptr<HttpClient> http, ApiOptions options)
    : session_file_(std::move(session_file)),
      http_(std::move(http)),
      session_(std::move(session)),
      options_(std::move(options)) {}

// Expiry times are compared with and computed from this clock, so a replaced clock in the options
// moves both sides together.
std::uint64_t ApiClient::now_seconds() const {
  return unix_seconds(options_.clock ? options_.clock() : std::chrono::system_clock::now());
}

// Gives a copy that a renewal may outdate as soon as the lock is released. If a renewal is under
// way, the call waits for its request and file write to end.
asio::awaitable<Session> ApiClient::session_snapshot() {
  auto guard = co_await session_lock_.lock();
  co_return session_;
}

asio::awaitable<std::string> ApiClient::current_device_id() {
  auto guard = co_await session_lock_.lock();
  co_return session_.device_id;
}

// `path` must begin with "/", as no separator is added: "/devices" on server "host/" gives
// "host/v1/devices". It is taken by value because the coroutine may start after the caller's
// temporary is gone.
asio::awaitable<std::string> ApiClient::request_url(std::string path) {
  std::string server;
  {
    auto guard = co_await session_lock_.lock();
    server = session_.server_url;
  }
  // The inner block has already released the lock here; only the copy needed it.
  co_return trim_server_url(server) + "/v1" + path;
}

// The lock is held from the expiry check to the copy of the token, so callers arriving during a
// renewal wait and then find the new token instead of each starting a renewal.
asio::awaitable<Result<std::string>> ApiClient::access_token() {
  auto guard = co_await session_lock_.lock();
  const std::uint64_t now = now_seconds();
  const auto margin = static_cast<std::uint64_t>(options_.renewal_margin.count());
  // The token must outlive the margin strictly. With now = 1000 and a margin of 30, an expiry of
  // 1030 renews and 1031 does not. The saturating sum keeps a very late clock from wrapping and
  // making an old token look valid.
  if (!(session_.access_expires_at > add_saturating(now, margin))) {
    auto task = refresh_tokens(session_);
    Status renewed = co_await std::move(task);
    // A failed renewal is reported even when the old token still has a few seconds left.
    if (!renewed.ok()) co_return std::move(renewed).error();
  }
  co_return session_.access_token;
}

// Builds its address from `session` and sends through send_for_text, because request_url and
// send_authorized would ask for the session lock that the caller already holds. Until the answer
// has been read as a token record the session is untouched, so a failed exchange leaves the old
// tokens in place.
asio::awaitable<Status> ApiClient::refresh_tokens(Session& session) {
  HttpRequest req;
  req.method = Method::Post;
  req.url = trim_server_url(session.server_url) + "/v1/auth/refresh";
  req.headers.push_back(Header{"content-type", "application/json"});
  auto body = json_text(nlohmann::json{{"refreshToken", session.refresh_token}});
  if (!body.ok()) co_return std::move(body).error();
  req.body = std::move(body).value();

  auto exchange = send_for_text(*http_, std::move(req));
  auto text = co_await std::move(exchange);
  if (!text.ok()) co_return std::move(text).error();
  auto tokens = read_token_response(text.value());
  if (!tokens.ok()) co_return undecodable_body(tokens.error());

  // The clock is read after the exchange, so the lifetime counts from the arrival of the answer:
  // now = 1000 and a lifetime of 900 seconds give an expiry of 1900. The three fields change
  // together with no suspension between them.
  const std::uint64_t now = now_seconds();
  session.access_token = std::move(tokens->access_token);
  session.refresh_token = std::move(tokens->refresh_token);
  session.access_expires_at = add_saturating(now, tokens->access_token_expires_in);

  // Memory is updated before the file. After a failed write this caller gets the error, but the
  // next access_token call finds the new expiry and can use the new tokens without another
  // exchange.
  if (session_file_) {
    const std::filesystem::path path = *session_file_;
    const Session copy = session;
    // The job captures its own copies of path and session, so it does not refer to members while
    // it runs outside this coroutine.
    auto save = [path, copy]() { return crypto::save_session(path, copy); };
    auto task = run_blocking(std::move(save));
    Status saved = co_await std::move(task);
    if (!saved.ok()) co_return std::move(saved).error();
  }
  co_return ok_status();
}

// Holding the lock through the write keeps it from overlapping with the write of a renewal, so an
// older session cannot land on top of a newer one.
asio::awaitable<Status> ApiClient::persist_session() {
  auto guard = co_await session_lock_.lock();
  if (!session_file_) co_return ok_status();
  const std::filesystem::path path = *session_file_;
  const Session copy = session_;
  auto save = [path, copy]() { return crypto::save_session(path, copy); };
  auto task = run_blocking(std::move(save));
  co_return co_await std::move(task);
}

// Getting the lock is what waits out a running save, since both writers keep it until their write
// ends. Afterwards both find no path and report success without writing.
asio::awaitable<void> ApiClient::stop_saving_session() {
  auto guard = co_await session_lock_.lock();
  session_file_.reset();
}

// Takes the response by value: it is handed back unread on success and dropped on failure. The
// range includes both ends, so 200 and 299 pass while 199 and 300, redirects included, are errors.
asio::awaitable<Result<HttpResponse>> ApiClient::check_response(HttpResponse response) {
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  // Only the start of a failed answer's body is kept for the error: a server (or whatever
  // stands in its place) can make it as long as it likes.
  auto read = response.read_prefix(kMaxErrorBody);
  auto body = co_await std::move(read);
  // If reading the body fails too, an empty text stands in for it, so the caller still learns the
  // status instead of a transport error.
  co_return failed_answer(status, body.ok() ? body.value() : std::string());
}

// One attempt with the given token, whatever the status. The reference parameters must live until
// the awaitable has finished; send_authorized keeps them as named values in its own frame. The
// body is copied into the request, which leaves the original for a second attempt.
asio::awaitable<Result<HttpResponse>> ApiClient::send_once(Method method, const std::string& url,
                                                           const std::string& token,
                                                           const std::optional<std::string>& json_body) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.push_back(Header{"authorization", "Bearer " + token});
  if (json_body) {
    req.headers.push_back(Header{"content-type", "application/json"});
    req.body = *json_body;
  }
  auto send = http_->send(std::move(req));
  co_return co_await std::move(send);
}

asio::awaitable<Result<HttpResponse>> ApiClient::send_authorized(Method method, std::string path,
                                                                 std::optional<std::string> json_body) {
  auto url_task = request_url(path);
  // One address serves both attempts; a renewal changes the tokens and their expiry, not the
  // server address.
  const std::string url = co_await std::move(url_task);

  auto token_task = access_token();
  auto token = co_await std::move(token_task);
  if (!token.ok()) co_return std::move(token).error();

  auto first_task = send_once(method, url, token.value(), json_body);
  auto first = co_await std::move(first_task);
  if (!first.ok()) co_return std::move(first).error();
  if (first->status() != 401) {
    auto check = check_response(std::move(first).value());
    co_return co_await std::move(check);
  }

  // The 401 body has to be read before deciding, because its code tells a revoked device from a
  // token that merely needs renewal.
  auto check = check_response(std::move(first).value());
  auto refused = co_await std::move(check);
  if (refused.ok()) co_return CoreError::api(401, "http_error", "");  // not reached: 401 is never a success
  if (refused.error().is_api_code("device_revoked")) co_return CoreError::device_revoked();

  {
    // Suppose two requests sent with token A both get a 401. The first to take the lock renews to
    // B; the second then sees that B differs from the A it sent, skips the renewal and goes on to
    // resend with B. The block must end before the access_token call below, which takes the same
    // lock.
    auto guard = co_await session_lock_.lock();
    // Renew only when nobody did it meanwhile: concurrent 401s then renew once.
    if (session_.access_token == token.value()) {
      auto renew = refresh_tokens(session_);
      Status renewed = co_await std::move(renew);
      if (!renewed.ok()) co_return std::move(renewed).error();
    }
  }

  // Asks again instead of keeping the value from the block above, so the resend uses whatever
  // token is current by now, renewed once more if it is already within the margin.
  auto again_task = access_token();
  auto again = co_await std::move(again_task);
  if (!again.ok()) co_return std::move(again).error();
  auto second_task = send_once(method, url, again.value(), json_body);
  auto second = co_await std::move(second_task);
  if (!second.ok()) co_return std::move(second).error();
  // This result is final: another 401 comes back as an Api error with its own code, even
  // "device_revoked", so no loop can arise.
  auto check2 = check_response(std::move(second).value());
  co_return co_await std::move(check2);
}

// The response stays in this frame while read_all runs on it, so it outlives the read.
asio::awaitable<Result<std::string>> ApiClient::read_body_text(Method method, std::string path,
                                                               std::optional<std::string> json_body) {
  auto task = send_authorized(method, std::move(path), std::move(json_body));
  auto answer = co_await std::move(task);
  if (!answer.ok()) co_return std::move(answer).error();
  auto read = answer->read_all();
  co_return co_await std::move(read);
}

// For operations whose answer carries nothing the caller needs: the status decides, and a success
// body is discarded unread.
asio::awaitable<Status> ApiClient::send_dropped(Method method, std::string path, std::optional<std::string> json_body) {
  auto task = send_authorized(method, std::move(path), std::move(json_body));
  auto answer = co_await std::move(task);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return ok_status();
}

// ---- operations ----

asio::awaitable<Status> ApiClient::log_out() {
  auto task = send_dropped(Method::Post, "/auth/logout");
  co_return co_await std::move(task);
}

// The password travels in the JSON body of the DELETE, not in the address.
asio::awaitable<Status> ApiClient::close_account(std::string password) {
  auto body = json_text(nlohmann::json{{"password", password}});
  if (!body.ok()) co_return std::move(body).error();
  auto task = send_dropped(Method::Delete, "/account", std::move(body).value());
  co_return co_await std::move(task);
}

asio::awaitable<Result<Account>> ApiClient::fetch_account() {
  auto task = request_record<Account>(Method::Get, "/account", std::nullopt, &read_account);
  co_return co_await std::move(task);
}

asio::awaitable<Result<Account>> ApiClient::change_display_name(std::string display_name) {
  // nlohmann reads a braced list of pairs that start with a string as an object, so this gives
  // {"displayName": ...} and not an array.
  auto body = json_text(nlohmann::json{{"displayName", display_name}});
  if (!body.ok()) co_return std::move(body).error();
  auto task = request_record<Account>(Method::Patch, "/account", std::move(body).value(), &read_account);
  co_return co_await std::move(task);
}

// Unwraps the list from its enclosing record, so callers handle a plain vector.
asio::awaitable<Result<std::vector<Device>>> ApiClient::fetch_devices() {
  auto task = request_record<Devices>(Method::Get, "/devices", std::nullopt, &read_devices);
  auto devices = co_await std::move(task);
  if (!devices.ok()) co_return std::move(devices).error();
  co_return std::move(devices->devices);
}

asio::awaitable<Result<Device>> ApiClient::change_device_name(std::string device_id, std::string name) {
  auto body = json_text(nlohmann::json{{"name", name}});
  if (!body.ok()) co_return std::move(body).error();
  // The identifier is encoded because a "/" or "?" in it would otherwise end the segment and
  // address another resource.
  auto task = request_record<Device>(Method::Patch, "/devices/" + encode_path_segment(device_id),
                                     std::move(body).value(), &read_device);
  co_return co_await std::move(task);
}

asio::awaitable<Status> ApiClient::remove_device(std::string device_id) {
  auto task = send_dropped(Method::Delete, "/devices/" + encode_path_segment(device_id));
  co_return co_await std::move(task);
}

asio::awaitable<Result<PairingCode>> ApiClient::issue_pairing_code(std::vector<std::string> device_ids,
                                                                  std::uint32_t ttl_minutes) {
  nlohmann::json j = nlohmann::json::object();
  // The identifiers are sent in the given order, duplicates included, and an empty vector becomes
  // an empty array, not a missing key.
  j["deviceIds"] = device_ids;
  j["ttlMinutes"] = ttl_minutes;
  auto body = json_text(j);
  if (!body.ok()) co_return std::move(body).error();
  auto task = request_record<PairingCode>(Method::Post, "/pairing-codes", std::move(body).value(), &read_pairing_code);
  co_return co_await std::move(task);
}

asio::awaitable<Result<Redeemed>> ApiClient::claim_pairing_code(std::string code) {
  auto body = json_text(nlohmann::json{{"code", code}});
  if (!body.ok()) co_return std::move(body).error();
  auto task = request_record<Redeemed>(Method::Post, "/pairing-codes/redeem", std::move(body).value(), &read_redeemed);
  co_return co_await std::move(task);
}

asio::awaitable<Result<Shares>> ApiClient::fetch_shares() {
  auto task = request_record<Shares>(Method::Get, "/shares", std::nullopt, &read_shares);
  co_return co_await std::move(task);
}

asio::awaitable<Status> ApiClient::delete_share(std::string share_id) {
  auto task = send_dropped(Method::Delete, "/shares/" + encode_path_segment(share_id));
  co_return co_await std::move(task);
}

asio::awaitable<Status> ApiClient::delete_account_shares(std::string user_id) {
  auto task = send_dropped(Method::Delete, "/shares/accounts/" + encode_path_segment(user_id));
  co_return co_await std::move(task);
}

// Sends the complete list in a PUT, not additions or removals, so the caller must include the
// devices that are to stay.
asio::awaitable<Status> ApiClient::replace_shared_devices(std::string user_id, std::vector<std::string> device_ids) {
  nlohmann::json j = nlohmann::json::object();
  j["deviceIds"] = device_ids;
  auto body = json_text(j);
  if (!body.ok()) co_return std::move(body).error();
  auto task = send_dropped(Method::Put, "/shares/accounts/" + encode_path_segment(user_id), std::move(body).value());
  co_return co_await std::move(task);
}

asio::awaitable<Result<Transfer>> ApiClient::create_transfer(CreateTransfer body) {
  // The record writer can refuse the content; that error returns before any request is made.
  auto text = write_create_transfer(body);
  if (!text.ok()) co_return std::move(text).error();
  auto task = request_record<Transfer>(Method::Post, "/transfers", std::move(text).value(), &read_transfer);
  co_return co_await std::move(task);
}

// Without a state the filter is left out of the query: false and no state give
// "/transfers?direction=incoming".
asio::awaitable<Result<std::vector<Transfer>>> ApiClient::fetch_transfers(bool outgoing,
                                                                          std::optional<TransferState> state) {
  std::string path = std::string("/transfers?direction=") + (outgoing ? "outgoing" : "incoming");
  if (state) path += "&state=" + std::string(transfer_state_text(*state));
  auto task = request_record<Transfers>(Method::Get, std::move(path), std::nullopt, &read_transfers);
  auto list = co_await std::move(task);
  if (!list.ok()) co_return std::move(list).error();
  co_return std::move(list->transfers);
}

asio::awaitable<Result<Transfer>> ApiClient::cancel_transfer(std::string transfer_id) {
  // There is no body, so send_once adds no content type either; the identifier in the path says it
  // all.
  auto task = request_record<Transfer>(Method::Post, "/transfers/" + encode_path_segment(transfer_id) + "/cancel",
                                       std::nullopt, &read_transfer);
  co_return co_await std::move(task);
}

asio::awaitable<Result<Transfer>> ApiClient::complete_transfer(std::string transfer_id) {
  auto task = request_record<Transfer>(Method::Post, "/transfers/" + encode_path_segment(transfer_id) + "/complete",
                                       std::nullopt, &read_transfer);
  co_return co_await std::move(task);
}

// Does not use send_authorized, whose resend needs a body it can copy. The token is therefore
// checked against the margin just before sending, and any 401, even one for a revoked device,
// reaches the caller as an Api error.
asio::awaitable<Result<Transfer>> ApiClient::upload_blob(std::string transfer_id, BodySource payload,
                                                         std::uint64_t payload_length) {
  auto url_task = request_url("/transfers/" + encode_path_segment(transfer_id) + "/blob");
  const std::string url = co_await std::move(url_task);
  auto token_task = access_token();
  auto token = co_await std::move(token_task);
  if (!token.ok()) co_return std::move(token).error();
  HttpRequest req;
  req.method = Method::Put;
  req.url = url;
  req.headers.push_back(Header{"authorization", "Bearer " + token.value()});
  req.headers.push_back(Header{"content-type", "application/octet-stream"});
  req.body_stream = std::move(payload);
  // The length is announced separately because the stream does not tell it; `payload_length` must
  // be the number of bytes the source will deliver.
  req.content_length = payload_length;
  auto exchange = send_for_text(*http_, std::move(req));
  auto text = co_await std::move(exchange);
  if (!text.ok()) co_return std::move(text).error();
  auto t = read_transfer(text.value());
  if (!t.ok()) co_return undecodable_body(t.error());
  co_return std::move(t).value();
}

// Unlike the upload it has no body to replay, so a 401 can be followed by a renewal and a resend.
// The session lock is not held while the caller reads the payload.
asio::awaitable<Result<HttpResponse>> ApiClient::download_blob(std::string transfer_id) {
  auto task = send_authorized(Method::Get, "/transfers/" + encode_path_segment(transfer_id) + "/blob");
  co_return co_await std::move(task);
}

// ---- login and registration ----

namespace {

// One POST without authorization through a short-lived HTTP client; gives the body text of a
// success answer.
asio::awaitable<Result<std::string>> post_plain(std::string url, std::string body, ApiOptions options) {
  // The client lives in this coroutine's frame, which keeps it alive until the whole body text has
  // been read, and is released on return.
  auto http = ApiClient::build_http_client(options);
  if (!http.ok()) co_return std::move(http).error();
  HttpRequest req;
  req.method = Method::Post;
  req.url = std::move(url);
  req.headers.push_back(Header{"content-type", "application/json"});
  req.body = std::move(body);
  auto exchange = send_for_text(*http.value(), std::move(req));
  co_return co_await std::move(exchange);
}

}  // namespace

// Goes from the login request through the token record to a saved session and a ready client. A
// failure at any step returns the error and no client, so a caller never gets one whose first save
// failed.
asio::awaitable<Result<std::shared_ptr<ApiClient>>> log_in(std::string server_url, std::string email,
                                                           std::string password, std::string device_name,
                                                           std::string platform,
                                                           const crypto::DeviceIdentity& identity,
                                                           std::optional<std::filesystem::path> session_file,
                                                           ApiOptions options) {
  const std::string server = trim_server_url(server_url);
  nlohmann::json device = nlohmann::json::object();
  device["name"] = device_name;
  device["platform"] = platform;
  // Only the public halves of the two key pairs are put into the request.
  device["signPublicKey"] = identity.sign_public_key_text();
  device["encPublicKey"] = identity.enc_public_key_text();
  nlohmann::json j = nlohmann::json::object();
  j["email"] = email;
  j["password"] = password;
  j["device"] = device;
  auto body = json_text(j);
  if (!body.ok()) co_return std::move(body).error();

  // `options` is copied here, not moved, because its clock is needed below and the new client
  // takes it over afterwards.
  auto post = post_plain(server + "/v1/auth/login", std::move(body).value(), options);
  auto text = co_await std::move(post);
  if (!text.ok()) co_return std::move(text).error();
  auto login = read_login_response(text.value());
  if (!login.ok()) co_return undecodable_body(login.error());

  const std::uint64_t now = unix_seconds(options.clock ? options.clock() : std::chrono::system_clock::now());
  Session session;
  // The trimmed address is stored, so the client talks to the same server that accepted the login.
  session.server_url = server;
  session.user_id = std::move(login->user_id);
  session.device_id = std::move(login->device_id);
  session.access_token = std::move(login->tokens.access_token);
  session.refresh_token = std::move(login->tokens.refresh_token);
  session.access_expires_at = add_saturating(now, login->tokens.access_token_expires_in);

  auto client = ApiClient::from_session(std::move(session), std::move(session_file), std::move(options));
  // The session is written under the new client's lock, as every later renewal writes it.
  auto save = client->persist_session();
  Status saved = co_await std::move(save);
  if (!saved.ok()) co_return std::move(saved).error();
  co_return client;
}

// Creates the account only: no session or token comes back, so the caller has to call log_in next.
// E-mail and password are sent exactly as given.
asio::awaitable<Result<std::string>> register_account(std::string server_url, std::string email, std::string password,
                                                      std::optional<std::string> invite_code,
                                                      std::optional<std::string> display_name, ApiOptions options) {
  nlohmann::json j = nlohmann::json::object();
  j["email"] = email;
  j["password"] = password;
  if (invite_code) {
    const std::string code = discovery::utf8::trim(*invite_code);
    // A blank value is treated like an absent one: " AB12 " is sent as "AB12", while a text of
    // spaces leaves the key out altogether.
    if (!code.empty()) j["inviteCode"] = code;
  }
  if (display_name) {
    const std::string name = discovery::utf8::trim(*display_name);
    if (!name.empty()) j["displayName"] = name;
  }
  auto body = json_text(j);
  if (!body.ok()) co_return std::move(body).error();
  auto post = post_plain(trim_server_url(server_url) + "/v1/auth/register", std::move(body).value(), options);
  auto text = co_await std::move(post);
  if (!text.ok()) co_return std::move(text).error();
  auto reg = read_registered(text.value());
  if (!reg.ok()) co_return undecodable_body(reg.error());
  co_return std::move(reg->user_id);
}

}  // namespace quil::api
