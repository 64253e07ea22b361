// What tests do to the server: seed records, look at the state and at the requests
// received, and script faults for the next matching requests.
#include "server/test_server_impl.hpp"

#include <cctype>
#include <stdexcept>

namespace quil::test {

using json = nlohmann::json;
using namespace server_detail;

namespace {

// Fills either key that a device seed leaves empty, so devices seeded without keys all carry the
// same ones.
const std::string kDefaultKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

}  // namespace

// Only the wanted name is lowered here, because the connection code stores header names in lower
// case already. If a header was sent twice, the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

// Exceptions are turned off, so a body that is not JSON gives a discarded value instead of
// throwing. Logged bodies are cut at the log's size limit, so a very long one may fail to parse
// here.
json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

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
  // Old failures are forgotten, so the new limit starts counting from nothing. A limit of 0 turns
  // the check off.
  impl_->attempts.clear();
}

// Goes straight into the table without the address and invite checks that registration makes. An
// id already in use replaces that account.
std::string TestServer::add_account(const std::string& email, const std::string& password,
                                    const std::string& display_name, const std::string& id) {
  std::lock_guard l(impl_->mu);
  Account a{id.empty() ? impl_->new_id("u-") : id, email, password, display_name};
  impl_->accounts[a.id] = a;
  return a.id;
}

TestServer::Tokens TestServer::add_device(const DeviceSeed& seed) {
  std::lock_guard l(impl_->mu);
  // Thrown before anything is stored, so the account has to be added first.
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
  // The device comes back signed in, with a token pair of the default lifetime.
  return impl_->issue_locked(d.id, std::nullopt);
}

// Passing a ttl of 0 gives a token the server already treats as expired, while its refresh token
// still works.
TestServer::Tokens TestServer::issue_tokens(const std::string& device_id, std::optional<std::uint64_t> ttl) {
  std::lock_guard l(impl_->mu);
  return impl_->issue_locked(device_id, ttl);
}

// Affects tokens issued from now on; existing ones keep the expiry time stored with them.
void TestServer::set_access_ttl(std::uint64_t seconds) {
  std::lock_guard l(impl_->mu);
  impl_->options.access_ttl = seconds;
}

bool TestServer::pin_lan_addresses(const std::string& device_id, std::vector<std::string> addresses) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return false;
  it->second.lan = std::move(addresses);
  it->second.lan_pinned = true;
  return true;
}

// Read anew for each request once it is logged, so it also applies to connections that are already
// open.
void TestServer::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->options.answer_delay = delay;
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
  // The transfer expires 86400 seconds, one day, after creation on the server's clock.
  t.expires_at = iso_time(impl_->now() + 86400);
  impl_->transfers[t.id] = t;
  impl_->transfer_order.push_back(t.id);
  return t.id;
}

void TestServer::put_blob(const std::string& transfer_id, std::string bytes) {
  std::lock_guard l(impl_->mu);
  auto it = impl_->transfers.find(transfer_id);
  // The size has to be read before the bytes are moved away below. A blob for an unknown transfer
  // is still stored, with no record to update.
  if (it != impl_->transfers.end()) it->second.blob_size = bytes.size();
  // Replaces the pointer rather than editing the string, so whoever still holds the earlier blob
  // keeps its bytes unchanged.
  impl_->blobs[transfer_id] = std::make_shared<const std::string>(std::move(bytes));
}

std::string TestServer::add_pairing_code(const std::string& owner_user_id, const std::vector<std::string>& device_ids,
                                         std::uint64_t ttl_minutes) {
  std::lock_guard l(impl_->mu);
  PairingRec p;
  p.owner_user_id = owner_user_id;
  p.device_ids = device_ids;
  // Minutes become clock seconds: a ttl of 10 expires 600 after now.
  p.expires_at = impl_->now() + 60 * ttl_minutes;
  std::string code = "PC" + random_hex(3);
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case form is both the table key and what the caller gets.
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  impl_->pairings[code] = p;
  return code;
}

// Only the access token goes, so the device can still get a new one with its refresh token.
// Requests using the old one are answered as invalid, not expired.
void TestServer::revoke_access_token(const std::string& token) {
  std::lock_guard l(impl_->mu);
  impl_->access.erase(token);
}

// Token expiry and the attempt window follow this clock, so a test can move time without waiting.
// Answer and fault delays use real timers. The function is called with the lock held.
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
  // The device is described as its own owner would see it, and the revoked flag is added on top.
  auto j = impl_->device_json_locked(it->second, id, it->second.user_id);
  j["revoked"] = it->second.revoked;
  return j;
}

// A deleted account is still returned, because deletion only marks the record.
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

// Applies the same expiry rule as a real request but does not look at whether the device is
// revoked.
bool TestServer::access_token_valid(const std::string& token) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->access.find(token);
  return it != impl_->access.end() && it->second.expires_at > impl_->now();
}

bool TestServer::refresh_token_valid(const std::string& token) const {
  std::lock_guard l(impl_->mu);
  return impl_->refresh.count(token) > 0;
}

// Returns a copy, so the result stays put while further requests arrive.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

// Both must match exactly, and the path excludes the query: a request for "/a?x=1" is found under
// "/a".
std::vector<RecordedRequest> TestServer::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t TestServer::count(const std::string& method, const std::string& path) const {
  // The lock is taken inside requests_to, so it is not taken here as well.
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

// The first matching fault in the order added wins, and an empty method or path matches anything.
// Unlike the _locked methods, it takes the lock itself, so the caller must not hold it.
std::optional<Fault> TestServer::Impl::take_fault(const RecordedRequest& r) {
  std::lock_guard l(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != r.method) continue;
    if (!it->path.empty() && it->path != r.path) continue;
    // Copied first, since the entry may be erased on the next line.
    Fault f = *it;
    // A fault with times 2 serves two requests: the count goes to 1, then to 0, and the entry is
    // removed.
    if (--it->times <= 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace quil::test
