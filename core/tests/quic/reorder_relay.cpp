/*
 * Forwards UDP datagrams both ways through one socket and holds some back so that later ones
 * overtake them. The constructor binds the socket and starts the thread; from then on the thread
 * alone owns the queues and the random generator. Each round of its loop sleeps until a held
 * datagram may be due, releases what has expired, then reads a bounded burst and sends or holds
 * each datagram. Other threads see only the stop flag and the atomic counters.
 */
#include "reorder_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

namespace quil::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  std::vector<std::uint8_t> bytes;
  // Counts down from Options::after; a held datagram goes out when this reaches 0 or when due has
  // passed, whichever comes first.
  int left;  // datagrams still to pass before this one goes
  Clock::time_point due;
  bool overtaken = false;
};

// One direction of the relay: where its datagrams go and the ones held back.
struct Direction {
  sockaddr_in to{};
  bool known = false;
  std::deque<Held> held;
};

}  // namespace

ReorderRelay::ReorderRelay(const std::string& bind_ip, const std::string& target_ip, std::uint16_t target_port,
                           Options options)
    : options_(options), target_port_(htons(target_port)) {
  if (::inet_pton(AF_INET, target_ip.c_str(), &target_ip_) != 1) throw std::runtime_error("bad target address");
  // Non-blocking mode lets the read loop in run() end when the queue is empty, and makes a send to
  // a full socket fail at once instead of stalling both directions.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("relay socket failed");
  // Asks for 8 MiB each way. The FORCE options need a network admin privilege; the results are
  // ignored, so without it the relay runs with the default sizes.
  int sz = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("relay bind failed");
  }
  // The bind left the port at 0, so the kernel chose one and it has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because run() reads the socket and the target address at once.
  thread_ = std::thread([this] { run(); });
}

ReorderRelay::~ReorderRelay() {
  stop_ = true;
  // Joining before the close keeps the thread from using a closed descriptor. Datagrams still held
  // at that point are dropped.
  thread_.join();
  ::close(fd_);
}

void ReorderRelay::run() {
  // A fixed seed repeats the same sequence of hold decisions for the same order of arrivals.
  std::mt19937_64 rng(options_.seed);
  std::bernoulli_distribution hold(options_.share);
  Direction to_target, to_client;
  to_target.to.sin_family = AF_INET;
  to_target.to.sin_addr.s_addr = target_ip_;
  to_target.to.sin_port = target_port_;
  to_target.known = true;

  auto send = [&](const Direction& d, const std::uint8_t* p, std::size_t n) {
    const ssize_t r = ::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
    if (r == static_cast<ssize_t>(n)) forwarded_.fetch_add(1, std::memory_order_relaxed);
  };
  // Datagrams whose count has run out go in either mode; expired_only adds those whose time is up.
  auto release = [&](Direction& d, bool expired_only) {
    const auto now = Clock::now();
    for (auto it = d.held.begin(); it != d.held.end();) {
      if (it->left <= 0 || (expired_only && it->due <= now)) {
        send(d, it->bytes.data(), it->bytes.size());
        // One released by its deadline with nothing having passed it kept its place and is not
        // counted.
        if (it->overtaken) reordered_.fetch_add(1, std::memory_order_relaxed);
        it = d.held.erase(it);
      } else {
        ++it;
      }
    }
  };

  std::vector<std::uint8_t> buf(65536);
  while (!stop_.load(std::memory_order_relaxed)) {
    // Wake for the earliest held datagram that is due, and now and then to see stop_.
    auto wait = std::chrono::milliseconds(20);
    const auto now = Clock::now();
    for (const Direction* d : {&to_target, &to_client}) {
      for (const auto& h : d->held) {
        // Rounding up keeps poll from spinning with a zero wait: 400 microseconds left become 1
        // ms. Overdue datagrams give 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(h.due - now);
        if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
      }
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    release(to_target, true);
    release(to_client, true);
    // The bound returns the loop to the deadlines and the stop flag even under steady traffic.
    for (int burst = 0; burst < 256; ++burst) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      const bool from_target = from.sin_addr.s_addr == target_ip_ && from.sin_port == target_port_;
      if (!from_target && !to_client.known) {
        to_client.to = from;
        to_client.known = true;
      }
      Direction& d = from_target ? to_client : to_target;
      // The target spoke before any client was seen, so there is nowhere to send this.
      if (!d.known) continue;
      if (hold(rng)) {
        d.held.push_back(Held{std::vector<std::uint8_t>(buf.data(), buf.data() + n), options_.after,
                              Clock::now() + options_.max_hold});
        // A datagram that is itself held does not count as passing the others.
        continue;
      }
      send(d, buf.data(), static_cast<std::size_t>(n));
      // With after = 3, a held A sees B, C and D sent, its count goes 2, 1, 0, and the release
      // below sends it right behind D.
      for (auto& h : d.held) {
        --h.left;
        h.overtaken = true;
      }
      release(d, false);
    }
  }
}

}  // namespace quil::test
