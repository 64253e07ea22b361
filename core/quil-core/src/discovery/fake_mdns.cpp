/*
 * Simulates mDNS inside one process: a shared registry maps instance names to services and hands
 * them to subscribers as direct function calls. Advertising stores an entry and then tells the
 * current subscribers; browsing adds a subscriber and first replays the entries already stored. An
 * owner pointer travels with both, so a daemon's browses skip its own service. The registry and
 * daemon mutexes are released before callbacks run, leaving just the subscriber's own recursive
 * mutex held.
 */
#include "discovery/fake_mdns.hpp"

#include <algorithm>

namespace quil::discovery {

void FakeMdnsNetwork::Subscriber::tell(const ResolvedService& s) {
  std::lock_guard l(mu);
  // A publisher works from a list taken earlier, so the subscriber may have been unsubscribed
  // since then.
  if (!alive || !callback) return;
  ResolvedCallback cb = callback;  // the callback may end its own browse
  cb(s);
}

void FakeMdnsNetwork::publish(ResolvedService service, const void* owner) {
  std::vector<std::shared_ptr<Subscriber>> to_tell;
  {
    std::lock_guard l(mu_);
    // Keyed by instance, so publishing the same name again replaces the entry and its owner.
    services_[service.instance] = Entry{service, owner};
    for (const auto& s : subscribers_) {
      // A null owner matches nobody as "self": such a service reaches every subscriber.
      if (s->owner != owner || owner == nullptr) to_tell.push_back(s);
    }
  }
  for (const auto& s : to_tell) s->tell(service);
}

void FakeMdnsNetwork::withdraw(const std::string& instance) {
  std::lock_guard l(mu_);
  services_.erase(instance);
}

std::vector<ResolvedService> FakeMdnsNetwork::services() const {
  std::lock_guard l(mu_);
  std::vector<ResolvedService> out;
  for (const auto& [k, e] : services_) out.push_back(e.service);
  return out;
}

std::shared_ptr<FakeMdnsNetwork::Subscriber> FakeMdnsNetwork::subscribe(const void* owner, ResolvedCallback callback) {
  auto sub = std::make_shared<Subscriber>();
  sub->owner = owner;
  sub->callback = std::move(callback);
  std::vector<ResolvedService> current;
  {
    std::lock_guard l(mu_);
    // Joining and copying the entries under one lock means a concurrent publish is either in the
    // copy or sees this subscriber, so it is delivered once and not missed.
    subscribers_.push_back(sub);
    for (const auto& [k, e] : services_) {
      if (e.owner != owner || owner == nullptr) current.push_back(e.service);
    }
  }
  // These callbacks run before the caller has its browse handle.
  for (const auto& s : current) sub->tell(s);
  return sub;
}

void FakeMdnsNetwork::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  {
    std::lock_guard l(mu_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
  }
  // Declared outside the locked block so that the callback's captures are destroyed after the
  // subscriber's mutex is released.
  ResolvedCallback drop;
  {
    std::lock_guard l(s->mu);
    s->alive = false;
    drop = std::move(s->callback);
    s->callback = nullptr;
  }
}

namespace {

class FakeBrowse final : public MdnsBrowse {
 public:
  FakeBrowse(std::shared_ptr<FakeMdnsNetwork> net, std::shared_ptr<FakeMdnsNetwork::Subscriber> sub,
             std::shared_ptr<std::atomic<int>> count)
      : net_(std::move(net)), sub_(std::move(sub)), count_(std::move(count)) {}
  ~FakeBrowse() override {
    net_->unsubscribe(sub_);
    --*count_;
  }

 private:
  std::shared_ptr<FakeMdnsNetwork> net_;
  std::shared_ptr<FakeMdnsNetwork::Subscriber> sub_;
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

FakeMdns::FakeMdns(std::shared_ptr<FakeMdnsNetwork> network, std::vector<boost::asio::ip::address> addresses)
    : network_(std::move(network)), addresses_(std::move(addresses)) {}

FakeMdns::~FakeMdns() { stop_discovery(); }

Status FakeMdns::advertise_device(std::string_view device_id, std::uint16_t port) {
  auto d = device_service(device_id, port);
  if (!d) return std::move(d).error();
  {
    std::lock_guard l(mu_);
    if (stopped_) return CoreError::mdns("the mDNS daemon is shut down");
    if (fail_advertise_) return CoreError::mdns(*fail_advertise_);
    // Readvertising under another id must not leave the old instance behind.
    if (advertised_) network_->withdraw(*advertised_);
    advertised_ = d->instance;
  }
  ResolvedService s;
  s.instance = d->instance;
  s.full_name = d->instance + "." + std::string(kServiceType);
  s.host_name = d->host_label + ".local.";
  s.addresses = addresses_;
  s.port = port;
  s.txt = d->txt;
  // Called after mu_ is released, because a subscriber's callback may call back into this daemon
  // and mu_ is not recursive.
  network_->publish(std::move(s), this);
  return {};
}

Result<std::unique_ptr<MdnsBrowse>> FakeMdns::browse(ResolvedCallback on_resolved) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return CoreError::mdns("the mDNS daemon is shut down");
    if (refuse_browse_) return CoreError::mdns("browse refused");
    // Counted before subscribing, so callbacks during the replay already see this browse as
    // active.
    ++*browses_;
  }
  auto sub = network_->subscribe(this, std::move(on_resolved));
  return std::unique_ptr<MdnsBrowse>(std::make_unique<FakeBrowse>(network_, std::move(sub), browses_));
}

void FakeMdns::stop_discovery() {
  std::lock_guard l(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Existing browses stay subscribed until their handles are destroyed.
  if (advertised_) network_->withdraw(*advertised_);
  advertised_.reset();
}

void FakeMdns::refuse_browse(bool on) {
  std::lock_guard l(mu_);
  refuse_browse_ = on;
}

// An empty optional lets advertising succeed again.
void FakeMdns::fail_advertise(std::optional<std::string> text) {
  std::lock_guard l(mu_);
  fail_advertise_ = std::move(text);
}

bool FakeMdns::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

int FakeMdns::active_browses() const { return browses_->load(); }

}  // namespace quil::discovery
