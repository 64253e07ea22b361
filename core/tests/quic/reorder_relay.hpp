// A UDP relay between one client and one target that delivers a share of the datagrams late,
// so that the two ends see them out of order (the stand-in for a reordering link where the
// kernel has no netem).
//
// - The relay's socket is made in the calling thread's network namespace and bound to
//   `bind`; the first source that is not `target` is the client, and datagrams go from it to
//   the target and back.
// - Each datagram is held back with probability `share` and sent right after `after` more
//   datagrams of the same direction have passed, or once `max_hold` has gone by without them.
//   A datagram the socket cannot take at once is dropped, as a full link would.
// - A thread of its own forwards; the destructor stops and joins it. IPv4 only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quil::test {

class ReorderRelay {
 public:
  struct Options {
    double share = 0.05;
    int after = 3;
    std::chrono::microseconds max_hold{2000};
    std::uint64_t seed = 1;
  };

  // Throws std::runtime_error when the socket cannot be made.
  ReorderRelay(const std::string& bind_ip, const std::string& target_ip, std::uint16_t target_port,
               Options options);
  ~ReorderRelay();
  ReorderRelay(const ReorderRelay&) = delete;
  ReorderRelay& operator=(const ReorderRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t forwarded() const { return forwarded_.load(); }
  // Datagrams sent after at least one that arrived later than they did.
  std::uint64_t reordered() const { return reordered_.load(); }

 private:
  void run();

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t target_ip_ = 0;  // network order
  std::uint16_t target_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, reordered_{0};
  std::thread thread_;
};

}  // namespace quil::test
