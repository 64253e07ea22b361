// An attacker on the LAN that holds a listener's handshake slots: it starts real QUIC handshakes
// (genuine ClientHello Initials, each under fresh connection ids) from several loopback
// addresses at a steady pace, answers every Retry with the Initial that carries its token, and
// then goes silent, so that each handshake it started waits on the listener for a second flight
// that never comes.
//
// - Runs on a thread of its own from construction until stop() or destruction; every source
//   address is 127.0.0.(first_address + i), the target any IPv4 socket address.
// - Nothing is kept of a handshake once its Retry is answered (or after a second without one).
// - counts() says how many handshakes were started and how many Retries answered so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/udp.hpp>

namespace quil::test {

class RetryFlood {
 public:
  struct Options {
    boost::asio::ip::udp::endpoint target;
    int addresses = 20;
    int first_address = 2;           // 127.0.0.2, 127.0.0.3, ...
    double handshakes_per_second = 300;
  };
  struct Counts {
    std::uint64_t started = 0;
    std::uint64_t retries_answered = 0;
  };

  explicit RetryFlood(Options options);
  RetryFlood(const RetryFlood&) = delete;
  RetryFlood& operator=(const RetryFlood&) = delete;
  ~RetryFlood();

  void stop();
  Counts counts() const { return Counts{started_.load(), answered_.load()}; }

 private:
  void run();

  Options opts_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> started_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace quil::test
