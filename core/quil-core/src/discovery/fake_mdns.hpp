// An in-process stand-in for the mDNS daemon, for tests of the transfer engine that need
// discovery but no real multicast: every FakeMdns on one FakeMdnsNetwork sees the services the
// others advertise, with the addresses given to it.
//
// Contract
// - FakeMdnsNetwork::publish(service): an answer as if some other responder advertised it
//   (tests use it for answers about other devices); withdraw(instance) removes it.
// - FakeMdns(network, addresses): advertise_device checks the description like the real daemon
//   (kind Mdns) and publishes {id, "id._quil._udp.local.", "quil-id.local.", addresses, port,
//   v=1}; browse delivers every current service of the others at once, on the calling thread,
//   and later ones as they are published (on the publishing thread); stop_discovery withdraws
//   the service and refuses later calls (kind Mdns).
// - refuse_browse / fail_advertise make the next calls fail with kind Mdns.
// - Thread-safe; callbacks run without any lock of the fake held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/mdns.hpp"

namespace quil::discovery {

class FakeMdnsNetwork : public std::enable_shared_from_this<FakeMdnsNetwork> {
 public:
  void publish(ResolvedService service, const void* owner = nullptr);
  void withdraw(const std::string& instance);
  std::vector<ResolvedService> services() const;

  // Used by FakeMdns.
  struct Subscriber {
    const void* owner;
    ResolvedCallback callback;
    std::recursive_mutex mu;  // held while the callback runs; unsubscribe waits for it
    bool alive = true;
    void tell(const ResolvedService& s);
  };
  std::shared_ptr<Subscriber> subscribe(const void* owner, ResolvedCallback callback);
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

 private:
  struct Entry {
    ResolvedService service;
    const void* owner;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> services_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

class FakeMdns final : public MdnsService {
 public:
  FakeMdns(std::shared_ptr<FakeMdnsNetwork> network, std::vector<boost::asio::ip::address> addresses);
  ~FakeMdns() override;

  Status advertise_device(std::string_view device_id, std::uint16_t port) override;
  Result<std::unique_ptr<MdnsBrowse>> browse(ResolvedCallback on_resolved) override;
  void stop_discovery() override;

  void refuse_browse(bool on);
  void fail_advertise(std::optional<std::string> text);
  bool stopped() const;
  // Number of browses running now.
  int active_browses() const;

 private:
  std::shared_ptr<FakeMdnsNetwork> network_;
  std::vector<boost::asio::ip::address> addresses_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  bool refuse_browse_ = false;
  std::optional<std::string> fail_advertise_;
  std::optional<std::string> advertised_;
  std::shared_ptr<std::atomic<int>> browses_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quil::discovery
