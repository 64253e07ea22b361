// Throughput probe for scripts/bench.d/quic (not a test):
//   quic_bench quic BYTES   one stream between two endpoints on 127.0.0.1, each in its own process
//   quic_bench udp BYTES    the same volume as plain 1452-byte datagrams, same socket code
//   quic_bench pem DIR      key.pem / cert.pem for the ngtcp2 example server
// QUIC_BENCH_THREADS=N: the endpoints' packet-protection threads (0: all on their strands);
// QUIC_BENCH_CC=cubic|bbr|bbr2|reno: their congestion controller.
// Prints "name: value MB/s" (MB = 10^6 bytes).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/offload.hpp"
#include "quic/udp_io.hpp"
#include "quic_test_support.hpp"

#include <fstream>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace quil::quic;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacket = 1452;

// CPU time of the calling thread: the endpoint's only I/O thread, which runs its strand.
double thread_cpu_seconds() {
  // Two readings can be subtracted only if the same thread took both. That holds here because a
  // single thread runs each io_context; the work of the protection threads is not included.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Scales a cost to 2^30 bytes: 2 s spent on 4 GiB gives 0.5.
double per_gib(double seconds, std::uint64_t bytes) {
  return seconds * static_cast<double>(1ull << 30) / static_cast<double>(bytes);
}

// 500,000,000 bytes in 0.25 s give 2000.
double mbps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Unset variables leave the defaults of TransportOptions in place. Any controller name other than
// cubic, reno and bbr2 selects Bbr. The forked receiver inherits the environment, so both ends run
// with the same options.
TransportOptions bench_options() {
  TransportOptions opts;
  if (const char* t = std::getenv("QUIC_BENCH_THREADS")) opts.protection_threads = std::strtoul(t, nullptr, 10);
  if (const char* c = std::getenv("QUIC_BENCH_CC")) {
    const std::string cc = c;
    opts.congestion_control = cc == "cubic" ? CongestionControl::Cubic
                              : cc == "reno" ? CongestionControl::Reno
                              : cc == "bbr2" ? CongestionControl::Bbr2
                                             : CongestionControl::Bbr;
  }
  return opts;
}

// The receiving end, in a process of its own as on another device (its own strand thread and
// its own protection threads): tells the sender its port through `port_fd`, reads the stream
// to its end and exits 0 when every byte came.
[[noreturn]] void run_receiver(std::uint64_t total, int port_fd) {
  asio::io_context io;
  Seed ss, cs;
  // Both processes derive the two identities from the same fixed seeds, so the port is all that
  // has to pass through the pipe.
  ss.fill(1);
  cs.fill(2);
  auto dir = std::make_shared<DeviceDirectory>();
  dir->replace({{make_device_certificate(cs)->public_key, "client"}});
  auto server = build_device_endpoint(io.get_executor(), ss, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      dir, bench_options());
  // _exit skips the exit handlers and the stdio buffers copied from the parent. It also closes the
  // pipe, which ends the parent's read, and the non-zero status makes reap report failure.
  if (!server) ::_exit(3);
  const std::uint16_t port = server->endpoint.local_endpoint()->port();
  // The socket is bound by now, so the sender may connect as soon as it has the port. Both ends
  // run on one machine, so the raw bytes need no fixed byte order.
  if (::write(port_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(3);
  ::close(port_fd);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::uint64_t> {
        std::uint64_t got = 0;
        auto inc = co_await server->endpoint.accept();
        if (inc) {
          auto conn = co_await inc->complete();
          if (conn) {
            auto bi = co_await conn->accept_bi();
            if (bi) {
              // Taken after the handshake, so the figure covers only the reading of the stream.
              const double cpu0 = thread_cpu_seconds();
              std::vector<std::uint8_t> buf(256 * 1024);
              for (;;) {
                auto r = co_await bi->recv.read_some(buf);
                // An error and the end of the stream both leave the loop; the comparison of got
                // with total tells a short transfer apart.
                if (!r || *r == 0) break;
                got += *r;
              }
              std::printf("quic_receiver_strand_cpu_s_per_GiB: %.2f s\n", per_gib(thread_cpu_seconds() - cpu0, got));
              // _exit does not flush stdio, so the line would be lost without this. Flushing
              // before finish also puts it ahead of the sender's results, which wait for that
              // finish.
              std::fflush(stdout);
              co_await bi->send.finish();
              // Stays until the sender closes, so the endpoint is not shut down while the finish
              // is still on its way.
              co_await conn->closed();
            }
          }
        }
        server->endpoint.close(0, "shutdown");
        co_return got;
      },
      asio::use_future);
  std::thread t([&] { io.run(); });
  const std::uint64_t got = fut.get();
  io.stop();
  t.join();
  if (got != total)
    std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(total));
  std::fflush(stderr);
  ::_exit(got == total ? 0 : 1);
}

int bench_quic(std::uint64_t total) {
  // Sender and receiver live in two processes, as on two devices: in one process they would
  // share one pool of protection threads and one io_context.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // Forks while this process still has one thread and no io_context: a child keeps only the
  // calling thread, and each side then builds its own.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(fds[0]);
    run_receiver(total, fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // The parent's copy of the write end is closed by now, so a child that dies early makes this
  // read return 0 instead of blocking.
  const bool got_port = ::read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  ::close(fds[0]);
  // True only if the child exited by itself with status 0, which means that it got every byte.
  auto reap = [&] {
    int st = 0;
    ::waitpid(child, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  if (!got_port) {
    reap();
    std::fprintf(stderr, "the receiver did not start\n");
    return 1;
  }

  asio::io_context io;
  Seed ss, cs;
  ss.fill(1);
  cs.fill(2);
  auto client = build_device_endpoint(io.get_executor(), cs, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      std::make_shared<DeviceDirectory>(), bench_options());
  if (!client) {
    std::fprintf(stderr, "bind failed\n");
    ::kill(child, SIGKILL);
    // Without the kill the child would wait in accept for a connection that never comes, and
    // waitpid would block with it.
    reap();
    return 1;
  }
  auto skey = make_device_certificate(ss)->public_key;
  const udp::endpoint saddr(asio::ip::make_address("127.0.0.1"), port);

  // Written on the io thread and read only after that thread is joined.
  double sender_strand_cpu = 0;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<double> {
        auto conn = co_await client->endpoint.connect(saddr, skey, std::chrono::seconds(5));
        if (!conn) {
          std::fprintf(stderr, "connect: %s\n", conn.error().display().c_str());
          client->endpoint.close(0, "shutdown");
          co_return 0.0;
        }
        auto bi = co_await conn->open_bi();
        std::vector<std::uint8_t> chunk(256 * 1024);
        // One random block is filled before the clock starts and sent over and over, so making the
        // data costs no measured time.
        randombytes_buf(chunk.data(), chunk.size());
        auto t0 = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        for (std::uint64_t sent = 0; sent < total;) {
          // For 1,000,000 bytes this gives three chunks of 262,144 and a last one of 213,568.
          std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
          auto w = co_await bi->send.write(std::span<const std::uint8_t>(chunk.data(), k));
          if (!w) break;
          sent += k;
        }
        co_await bi->send.finish();
        co_await bi->recv.read_to_end(0);  // the receiver finishes once it has read everything
        // Read after the receiver's finish has come back, so the time covers delivery and not
        // merely handing the bytes to the transport.
        auto d = Clock::now() - t0;
        sender_strand_cpu = thread_cpu_seconds() - cpu0;
        conn->close(0, "done");
        client->endpoint.close(0, "shutdown");
        co_return mbps(total, d);
      },
      asio::use_future);
  std::thread t([&] { io.run(); });
  double r = fut.get();
  io.stop();
  t.join();
  // reap comes first in the condition, so the child is waited for even when r is 0. It also
  // catches a write loop that broke off early, whose rate was still worked out from total.
  if (!reap() || r <= 0) return 1;
  std::printf("quic_stream_MBps: %.0f MB/s\n", r);
  std::printf("quic_sender_strand_cpu_s_per_GiB: %.2f s\n", per_gib(sender_strand_cpu, total));
  // These counters belong to this process, so they show the sending side alone. They go to stderr,
  // which leaves stdout to the results.
  auto& oc = quil::quic::detail::offload_counts();
  std::fprintf(stderr, "offload (sender): sealed %llu inline %llu opened %llu inline %llu\n",
               (unsigned long long)oc.sealed.load(), (unsigned long long)oc.sealed_inline.load(),
               (unsigned long long)oc.opened.load(), (unsigned long long)oc.opened_inline.load());
  return 0;
}

int bench_udp(std::uint64_t total) {
  // Only owns the sockets; it is never run, as both loops use poll and the batch classes directly.
  asio::io_context io;
  udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The receiver drains its socket until nothing is left and the sender waits in poll; a blocking
  // socket would hold either of them inside the call.
  rx.non_blocking(true);
  tx.non_blocking(true);
  // 8 MiB each way. The FORCE options pass the system limits but need CAP_NET_ADMIN; without it
  // the calls fail, the result is ignored and the default sizes stay.
  int sz = 8 << 20;
  for (int fd : {rx.native_handle(), tx.native_handle()}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  }
  quil::quic::detail::UdpBatchReceiver::enable_gro(rx.native_handle());
  auto to = rx.local_endpoint();

  std::atomic<bool> sending{true};
  // Plain variables suffice for received and last: only the receiver thread writes them after
  // this, and they are read after the join.
  std::uint64_t received = 0;
  Clock::time_point last{};
  std::thread receiver([&] {
    quil::quic::detail::UdpBatchReceiver r;
    pollfd p{rx.native_handle(), POLLIN, 0};
    for (;;) {
      int pr = ::poll(&p, 1, 200);
      // Lost datagrams can keep total from ever being reached, so 200 ms of silence after the last
      // send also ends the loop. A timeout during sending, or an interrupted poll, just polls
      // again.
      if (pr == 0 && !sending) break;
      if (pr <= 0) continue;
      while (r.receive(rx.native_handle(), [&](const std::uint8_t*, std::size_t len,
                                               const sockaddr*, socklen_t) { received += len; }) > 0) {
      }
      // Keeps the time of the last arrival, so the final idle wait does not lower the rate.
      last = Clock::now();
      if (received >= total) break;
    }
  });
  quil::quic::detail::UdpBatchSender s;
  std::vector<std::uint8_t> batch(kPacket * 64);
  randombytes_buf(batch.data(), batch.size());
  auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), total - sent));
    std::size_t off = 0;
    while (off < len) {
      std::size_t k = 0;
      auto st = s.send(tx.native_handle(), batch.data() + off, len - off, kPacket, to.data(),
                       static_cast<socklen_t>(to.size()), k);
      // k is added before the status is looked at, so whatever was accepted ahead of a full socket
      // buffer is not sent twice.
      off += k;
      if (st == quil::quic::detail::UdpBatchSender::Status::WouldBlock) {
        // Sleeps until the socket takes data again, at most 100 ms, rather than spinning on send.
        pollfd p{tx.native_handle(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    sent += len;
  }
  sending = false;
  receiver.join();
  // With nothing received, last was never set and there is no rate to work out.
  if (received == 0) return 1;
  std::printf("udp_raw_MBps: %.0f MB/s\n", mbps(received, last - t0));
  if (received < total)
    std::fprintf(stderr, "udp: %.1f%% of the datagrams were dropped by the kernel\n",
                 100.0 * static_cast<double>(total - received) / static_cast<double>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quic_bench quic|udp BYTES\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  // In pem mode this argument is a directory, and total goes unused.
  std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
  std::string mode = argv[1];
  if (mode == "pem") {
    // Key and certificate files for the ngtcp2 example server.
    Seed seed;
    seed.fill(0x42);
    auto pem = quil::test::device_pem(seed);
    // An ofstream creates no directories, so DIR must exist beforehand.
    std::ofstream(std::string(argv[2]) + "/key.pem") << pem.private_key;
    std::ofstream(std::string(argv[2]) + "/cert.pem") << pem.certificate;
    return 0;
  }
  if (mode == "quic") return bench_quic(total);
  if (mode == "udp") return bench_udp(total);
  return 2;
}
