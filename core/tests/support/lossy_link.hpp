// Two network namespaces joined by one veth pair whose ends drop a share of the datagrams they
// receive, at random (nftables), for tests and benchmarks of a transport under packet loss.
//
// - Namespace a holds 198.51.100.1 and namespace b 198.51.100.2 (a /30 that exists nowhere
//   else); nothing of the link is visible in the test's own namespace, and everything goes
//   when the LossyLink does.
// - The veth ends segment large UDP sends (GSO) themselves before they pass, so each dropped
//   packet is one datagram, as on a real link, and not a whole batch of them.
// - set_loss(p) applies to UDP datagrams arriving over the veth in both namespaces (so both
//   directions lose about p percent); 0 turns dropping off. counts() adds up what the two
//   ends saw since the link was made.
// - Needs root and the `ip` and `nft` tools; unavailable() says why not, for GTEST_SKIP.
//   Failures of the tools throw std::runtime_error.
#pragma once

#include <cstdint>
#include <string>

#include "support/netns.hpp"

namespace quil::test {

class LossyLink {
 public:
  static std::string unavailable();

  LossyLink();
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  // The veth end in each namespace.
  const std::string& dev_a() const { return dev_a_; }
  const std::string& dev_b() const { return dev_b_; }
  static constexpr const char* kAddressA = "198.51.100.1";
  static constexpr const char* kAddressB = "198.51.100.2";

  // Percent of arriving UDP datagrams dropped, in steps of 0.01.
  void set_loss(double percent);

  struct Counts {
    std::uint64_t arrived = 0;  // UDP datagrams that reached either end, dropped ones included
    std::uint64_t dropped = 0;
  };
  Counts counts() const;

 private:
  NetnsLab lab_;
  std::string ns_a_, ns_b_, dev_a_, dev_b_;
  std::uint64_t dropped_earlier_ = 0;
};

}  // namespace quil::test
