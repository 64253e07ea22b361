#include "client/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/transfer_id.hpp"
#include "crypto/keys.hpp"
#include "discovery/lan.hpp"

namespace quil::client {

namespace asio = boost::asio;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

CoreClient::CoreClient(quic::DeviceEndpoint endpoint_, ClientOptions options_,
                       std::shared_ptr<discovery::MdnsService> mdns_, std::shared_ptr<api::ApiClient> api_,
                       std::shared_ptr<const crypto::DeviceIdentity> identity_,
                       std::shared_ptr<quic::DeviceDirectory> directory_, EngineTuning tuning_)
    : endpoint(std::move(endpoint_)),
      options(std::move(options_)),
      mdns(std::move(mdns_)),
      api(std::move(api_)),
      identity(std::move(identity_)),
      directory(directory_ ? std::move(directory_) : std::make_shared<quic::DeviceDirectory>()),
      tuning(std::move(tuning_)) {}

Result<Device> CoreClient::find_device(std::string_view reference) {
  auto list = devices.read();
  for (const auto& d : *list)
    if (d.id == reference) return d;
  for (const auto& d : *list)
    if (iequals_ascii(d.name, reference)) return d;
  return CoreError::unknown_device(std::string(reference));
}

std::vector<Device> CoreClient::device_list() { return *devices.read(); }

AcceptPolicy CoreClient::client_policy() { return *policy.read(); }

void CoreClient::set_policy(AcceptPolicy p) { *policy.write() = p; }

bool CoreClient::needs_approval(std::string_view from_device_id) {
  AcceptPolicy p = client_policy();  // "policy lock" released before "devices lock"
  switch (p) {
    case AcceptPolicy::Always:
      return false;
    case AcceptPolicy::Ask:
      return true;
    case AcceptPolicy::OwnDevices:
      break;
  }
  auto list = devices.read();
  for (const auto& d : *list)
    if (d.id == from_device_id && !d.owner_email) return false;
  return true;
}

// The approvals key of a transfer id: its canonical form when it is a UUID.
static std::string approval_key(std::string_view transfer_id) {
  auto canonical = canonical_transfer_id(transfer_id);
  return canonical ? *canonical : std::string(transfer_id);
}

bool CoreClient::answer_request(std::string_view transfer_id, bool accept) {
  const std::string key = approval_key(transfer_id);
  std::optional<PendingApproval> entry;
  {
    auto map = approvals.lock();
    auto it = map->find(key);
    if (it != map->end()) {
      entry = std::move(it->second);
      map->erase(it);
    }
  }
  if (!entry) return false;
  return entry->answer.send(accept);  // after the lock is released
}

std::vector<boost::asio::ip::udp::endpoint> CoreClient::lan_addresses() const {
  std::optional<boost::asio::ip::udp::endpoint> local;
  if (endpoint.endpoint) {
    auto r = endpoint.endpoint.local_endpoint();
    if (r) local = *r;
  }
  return discovery::lan_addresses(local);
}

std::pair<std::uint64_t, OneShotReceiver<bool>> CoreClient::register_approval(const std::string& transfer_id) {
  auto [tx, rx] = make_oneshot<bool>();
  std::uint64_t ticket = next_ticket_.fetch_add(1);
  PendingApproval replaced;
  {
    auto map = approvals.lock();
    if (stopped_.load()) {
      replaced.answer = std::move(tx);  // a stopped client answers nobody: dropped at once
    } else {
      auto& slot = (*map)[approval_key(transfer_id)];
      replaced = std::move(slot);
      slot = PendingApproval{ticket, std::move(tx)};
    }
  }
  // `replaced` goes here, after the lock: its waiter sees "sender dropped".
  return {ticket, std::move(rx)};
}

void CoreClient::stop() {
  std::map<std::string, PendingApproval> ended;
  {
    auto map = approvals.lock();
    stopped_.store(true);
    ended.swap(*map);
  }
  // The senders go here, after the lock: each waiter sees "sender dropped".
}

void CoreClient::forget_approval(const std::string& transfer_id, std::uint64_t ticket) {
  PendingApproval removed;
  {
    auto map = approvals.lock();
    auto it = map->find(approval_key(transfer_id));
    if (it != map->end() && it->second.ticket == ticket) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
}

Claim CoreClient::claim_stream(const std::string& from_device_id) {
  {
    auto in = incoming->lock();
    std::size_t& mine = in->per_peer[from_device_id];
    if (mine >= tuning.max_incoming_per_peer || in->total >= tuning.max_incoming_total) {
      if (mine == 0) in->per_peer.erase(from_device_id);
      return Claim();
    }
    ++mine;
    ++in->total;
  }
  return Claim([state = incoming, from_device_id] {
    auto in = state->lock();
    auto it = in->per_peer.find(from_device_id);
    if (it != in->per_peer.end() && --it->second == 0) in->per_peer.erase(it);
    --in->total;
  });
}

void PartialSweepSignal::wake() {
  std::function<void()> interrupt;
  {
    std::lock_guard l(mu_);
    wake_ = true;
    interrupt = interrupt_;
  }
  if (interrupt) interrupt();
}

void PartialSweepSignal::close() {
  std::function<void()> interrupt;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    interrupt = std::exchange(interrupt_, nullptr);
  }
  if (interrupt) interrupt();
}

void PartialSweepSignal::set_interrupt(std::function<void()> interrupt) {
  std::lock_guard l(mu_);
  if (!closed_) interrupt_ = std::move(interrupt);
}

bool PartialSweepSignal::take_wake() {
  std::lock_guard l(mu_);
  return std::exchange(wake_, false);
}

bool PartialSweepSignal::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

Claim CoreClient::claim_transfer(const std::string& canonical_id) {
  {
    auto in = incoming->lock();
    if (!in->ids.insert(canonical_id).second) return Claim();
  }
  return Claim([state = incoming, canonical_id] { state->lock()->ids.erase(canonical_id); });
}

asio::awaitable<ApprovalOutcome> wait_for_approval(std::shared_ptr<CoreClient> client, EventSink sink,
                                                   std::string transfer_id, CoreEvent request,
                                                   std::optional<std::chrono::milliseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [ticket, rx] = client->register_approval(transfer_id);
  if (sink) sink(std::move(request));
  std::optional<bool> answer;
  bool timed_out = false;
  if (limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto r = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0)
      answer = std::get<0>(r);
    else
      timed_out = true;
  } else {
    answer = co_await rx.wait();
  }
  client->forget_approval(transfer_id, ticket);
  if (timed_out) co_return ApprovalOutcome::TimedOut;
  if (!answer) co_return ApprovalOutcome::Dropped;
  co_return *answer ? ApprovalOutcome::Accepted : ApprovalOutcome::Refused;
}

quic::DeviceDirectory::Map directory_from_devices(const std::vector<Device>& list) {
  quic::DeviceDirectory::Map map;
  for (const auto& d : list) {
    if (d.current) continue;
    auto key = crypto::decode_key32(d.sign_public_key);
    if (!key) continue;
    quic::PublicKey k;
    std::copy(key->begin(), key->end(), k.begin());
    map[k] = d.id;
  }
  return map;
}

}  // namespace quil::client
