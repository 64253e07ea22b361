// Direct transfer throughput: one CoreClient sends a file to another over QUIC on 127.0.0.1,
// file to file, both logged in to the in-process test server. The receiving client runs in a
// child process of its own so that its peak resident memory can be measured alone.
//
//   direct_bench [--mib N] [--dir D]    prints direct_transfer_MBps and peak_rss_MiB
//   direct_bench --flood P [--mib N] [--dir D]
//                                       the same transfer twice, each with a receiver of its
//                                       own: quiet, then while P forged QUIC Initial packets
//                                       (random connection ids, undecryptable) hit the
//                                       receiver's port; prints quiet_transfer_MBps,
//                                       flood_transfer_MBps and flood_peak_rss_MiB; then a
//                                       third time while real handshakes that answer every
//                                       Retry come from 20 addresses at R a second
//                                       (--retry-rate R, 300 by default), and prints
//                                       retry_flood_dial_ms (the slowest of 5 dials to the
//                                       receiver during it, beside quiet_dial_ms) and
//                                       retry_flood_transfer_MBps. The sender dials with the
//                                       desktop's 2 s limit in these runs.
//   direct_bench --loss P1,P2,.. --cc C1,C2,.. [--mib N] [--dir D]
//                                       the two clients in two network namespaces joined by a
//                                       veth pair that drops each percentage of the datagrams in
//                                       turn, with each congestion controller (cubic, bbr2, bbr,
//                                       reno); prints loss_<c>_<p>pct_MBps and the ratio to the
//                                       same controller's first (lossless) figure, and each
//                                       controller's figure on the loopback (loss_<c>_loopback_MBps)
//   direct_bench --child CONFIG         (the receiving side, started by the above)
//
// QUIL_BENCH_PROTECTION_THREADS=N sets both clients' packet-protection threads (0: all of it
// on the endpoint's strand, inside the transport). Each side's CPU time per GiB moved is
// printed too (the sender's includes the in-process test server, idle during the transfer).
//
// MB = 10^6 bytes. The placed file's BLAKE3 digest is compared with the source's.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "api/api_client.hpp"
#include "client/bench_files.hpp"
#include "client/client_test_support.hpp"
#include "client/direct.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "discovery/selection.hpp"
#include "server/test_server.hpp"
#include "support/lossy_link.hpp"
#include "support/retry_flood.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace quil;
using bench::digest_of;
using bench::write_random_file;

// One I/O thread per process, i.e. per endpoint, as the transport's own benchmark has (two
// threads for its two endpoints). The QUIC endpoint works on one strand: with more I/O threads
// every hand-off between it and the transfer task wakes another thread, which costs about a
// third of the throughput here. The file work of a transfer runs on the blocking pool anyway.
constexpr int kIoThreads = 1;

// CPU time of the thread that serves `io` (its only one: kIoThreads), which runs the endpoint's
// strand, read there.
double io_thread_cpu_seconds(asio::io_context& io) {
  std::promise<double> got;
  asio::post(io, [&got] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    got.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
  });
  return got.get_future().get();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

crypto::Secret32 unhex(const std::string& s) {
  crypto::Bytes32 b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return crypto::Secret32(b);
}

std::shared_ptr<api::ApiClient> api_for(const std::string& url, const test::TestServer::Tokens& t) {
  Session s{url, t.user_id, t.device_id, t.access_token, t.refresh_token, unix_now() + t.expires_in};
  return api::ApiClient::from_session(s, std::nullopt);
}

// `lan_timeout` by default long enough for a handshake whose first packets are lost more than
// once.
client::ClientOptions loopback_options(fs::path downloads, const std::string& ip = "127.0.0.1",
                                       std::chrono::nanoseconds lan_timeout = std::chrono::seconds(10)) {
  client::ClientOptions o;
  o.download_dir = std::move(downloads);
  o.lan_timeout = lan_timeout;
  o.bind_address = udp::endpoint(asio::ip::make_address(ip), 0);
  o.mdns_enabled = false;
  return o;
}

client::EngineTuning tuning_with(quic::CongestionControl cc) {
  client::EngineTuning t;
  t.transport.congestion_control = cc;
  if (const char* n = std::getenv("QUIL_BENCH_PROTECTION_THREADS"))
    t.transport.protection_threads = std::strtoul(n, nullptr, 10);
  return t;
}

std::optional<quic::CongestionControl> controller_named(const std::string& name);

quic::CongestionControl bench_controller() {
  if (const char* name = std::getenv("QUIC_BENCH_CC"))
    if (auto cc = controller_named(name)) return *cc;
  return quic::TransportOptions{}.congestion_control;
}

// Where the two clients live: both on 127.0.0.1, or each in its namespace of a lossy link.
struct Placement {
  std::string sender_ip = "127.0.0.1";
  std::string receiver_ip = "127.0.0.1";
  std::string server_host = "127.0.0.1";  // the test server as the receiver reaches it
  std::string receiver_ns;                // empty: the sender's
  std::chrono::nanoseconds lan_timeout = std::chrono::seconds(10);  // the sender's dialling limit
  // The program's own controller by default, as the transport's benchmark has it, so that the
  // two figures of one run compare (QUIC_BENCH_CC chooses another for both).
  quic::CongestionControl cc = bench_controller();
};

// ---- The receiving side ------------------------------------------------------------------

int run_child(const std::string& config_path) {
  std::ifstream cfg(config_path);
  std::string url, user, device, access, refresh, sign, enc, downloads, ip;
  std::uint64_t ttl = 0;
  int cc = 0;
  cfg >> url >> user >> device >> access >> refresh >> ttl >> sign >> enc >> downloads >> ip >> cc;
  auto identity = std::make_shared<crypto::DeviceIdentity>(unhex(sign), unhex(enc));
  test::TestServer::Tokens tokens{user, device, access, refresh, ttl};

  test::Runtime rt(kIoThreads);
  auto started = rt.run(client::start_client(loopback_options(downloads, ip), api_for(url, tokens), identity,
                                             tuning_with(static_cast<quic::CongestionControl>(cc))));
  if (!started) {
    std::printf("failed %s\n", started.error().display().c_str());
    return 1;
  }
  auto c = *started;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  EventSink sink = [&](CoreEvent e) {
    std::lock_guard l(mu);
    if (auto done = e.get<CoreEvent::IncomingCompleted>()) outcome = "done " + done->path.string();
    if (auto failed = e.get<CoreEvent::IncomingFailed>()) outcome = "failed " + failed->error;
    if (outcome) cv.notify_all();
  };
  auto accepting = rt.spawn(client::accept_loop(c, sink));
  std::printf("port %u\n", static_cast<unsigned>(c->endpoint.endpoint.local_endpoint()->port()));
  std::fflush(stdout);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return outcome.has_value(); });
  }
  const double io_cpu = io_thread_cpu_seconds(rt.io());
  c->endpoint.endpoint.close(0, "shutdown");
  accepting.wait();
  c.reset();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s\npeak_rss_kib %ld\ncpu_s %.3f\nio_cpu_s %.3f\n", outcome->c_str(), ru.ru_maxrss, cpu_seconds(),
              io_cpu);
  std::fflush(stdout);
  return outcome->rfind("done ", 0) == 0 ? 0 : 1;
}

// ---- The flood --------------------------------------------------------------------------

// A datagram that parses as a client's first Initial (version 1, random connection ids, 1200
// bytes) whose protected payload is random, so it can never be decrypted.
void forge_initial(std::mt19937_64& rng, std::uint8_t* p, std::size_t len) {
  for (std::size_t k = 0; k < len; ++k) p[k] = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  p[i++] = 0xc3;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 1;
  p[i++] = 18;
  i += 18;
  p[i++] = 8;
  i += 8;
  p[i++] = 0;
  const std::size_t rest = len - i - 2;
  p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  p[i++] = static_cast<std::uint8_t>(rest & 0xff);
}

// Sends `count` forged Initials to 127.0.0.1:port, spread evenly over `spread` (as fast as
// possible when zero), in batches of 64 datagrams. Gives how many the kernel took.
std::uint64_t flood(std::uint16_t port, std::uint64_t count, std::chrono::nanoseconds spread) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::size_t kBatch = 64, kLen = 1200;
  std::vector<std::uint8_t> bufs(kBatch * kLen);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::mt19937_64 rng(42);
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sent < count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, count - sent));
    for (std::size_t k = 0; k < n; ++k) {
      forge_initial(rng, bufs.data() + k * kLen, kLen);
      iov[k] = iovec{bufs.data() + k * kLen, kLen};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &to;
      msgs[k].msg_hdr.msg_namelen = sizeof to;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      break;
    }
    sent += static_cast<std::uint64_t>(r);
    if (spread.count() > 0) {
      const auto due = start + spread * static_cast<double>(sent) / static_cast<double>(count);
      std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }
  }
  ::close(fd);
  return sent;
}

// ---- The sending side --------------------------------------------------------------------

// What hits the receiver's port during a transfer.
struct Load {
  std::uint64_t forged = 0;          // forged Initials
  std::chrono::nanoseconds spread{};  // spread over this long
  double retry_rate = 0;             // real handshakes a second that answer the Retry, from 20 addresses
  bool probe = false;                // time kDialProbes dials before the transfer
};

// Dials the receiver this many times before each transfer, each with the desktop's limit.
constexpr int kDialProbes = 5;
constexpr std::chrono::milliseconds kDesktopDialLimit{2000};

struct Outcome {
  double seconds = 0;
  double slowest_dial_ms = 0;  // of the probes; negative when one failed
  quil::test::RetryFlood::Counts retry_flood;
  double peak_rss_mib = 0;
  double sender_cpu_s = 0, receiver_cpu_s = 0;
  double sender_io_cpu_s = 0, receiver_io_cpu_s = 0;  // of the thread running the strand
  std::uint64_t forged_sent = 0;
};

class Bench {
 public:
  explicit Bench(std::uint64_t mib, fs::path work, Placement at = {})
      : bytes_(mib << 20), work_(std::move(work)), at_(std::move(at)) {}

  int prepare() {
    fs::create_directories(work_);
    source_ = work_ / "source.bin";
    downloads_ = work_ / "downloads";
    fs::remove_all(downloads_);
    write_random_file(source_, bytes_);
    user_ = server_.add_account("bench@example.com", "secret", "Bench");
    auto ida = std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
    crypto::DeviceIdentity idb(b_sign_, b_enc_);
    ta_ = seed(*ida, "Sender");
    tb_ = seed(idb, "Receiver");
    config_ = work_ / "receiver.cfg";
    std::ofstream cfg(config_);
    cfg << server_.url_with_host(at_.server_host) << ' ' << tb_.user_id << ' ' << tb_.device_id << ' ' << tb_.access_token << ' '
        << tb_.refresh_token << ' ' << tb_.expires_in << ' ' << hex(b_sign_.span()) << ' ' << hex(b_enc_.span())
        << ' ' << downloads_.string() << ' ' << at_.receiver_ip << ' ' << static_cast<int>(at_.cc) << '\n';
    cfg.close();
    auto started = rt_.run(client::start_client(loopback_options(work_ / "sender-downloads", at_.sender_ip, at_.lan_timeout),
                                                api_for(server_.url(), ta_), ida, tuning_with(at_.cc)));
    if (!started) {
      std::cerr << "sender did not start: " << started.error().display() << "\n";
      return 1;
    }
    sender_ = *started;
    return 0;
  }

  // One transfer to a fresh receiving process, with the load hitting it while it runs (the
  // Retry flood from before the probing dials on).
  std::optional<Outcome> transfer(const Load& load) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string cfg_arg = config_.string();
    char* argv[] = {self.data(), const_cast<char*>("--child"), cfg_arg.data(), nullptr};
    pid_t pid = 0;
    {
      // The child is made in the receiver's namespace and stays there.
      std::optional<test::InNamespace> in;
      if (!at_.receiver_ns.empty()) in.emplace(at_.receiver_ns);
      if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ) != 0) return std::nullopt;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* child_out = fdopen(out[0], "r");
    auto next_line = [&]() -> std::string {
      char line[4096];
      if (!std::fgets(line, sizeof line, child_out)) return "";
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    std::string first = next_line();
    if (first.rfind("port ", 0) != 0) {
      std::cerr << "receiver did not start: " << first << "\n";
      return std::nullopt;
    }
    const std::string port = first.substr(5);

    auto target = sender_->find_device(tb_.device_id);
    target->lan_addresses = {at_.receiver_ip + ":" + port};
    auto entry = discovery::file_entry_from_path(source_);
    FileMeta meta{entry->name, entry->size, std::nullopt, entry->modified_at, std::nullopt};
    CreateTransfer request{tb_.device_id, TransferMode::Direct, entry->size, "sealed", std::nullopt};

    Outcome o;
    const auto p = static_cast<std::uint16_t>(std::stoul(port));
    std::optional<quil::test::RetryFlood> retry_flood;
    if (load.retry_rate > 0) {
      retry_flood.emplace(quil::test::RetryFlood::Options{
          udp::endpoint(asio::ip::make_address(at_.receiver_ip), p), 20, 2, load.retry_rate});
      // Long enough for the flood to take every handshake slot and turn them over.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (load.probe) o.slowest_dial_ms = probe_dials(udp::endpoint(asio::ip::make_address(at_.receiver_ip), p), *target);
    std::thread flooder;
    if (load.forged > 0) {
      const auto forged = load.forged;
      const auto spread = load.spread;
      flooder = std::thread([&o, p, forged, spread] { o.forged_sent = flood(p, forged, spread); });
    }
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    const double io_cpu0 = io_thread_cpu_seconds(rt_.io());
    auto sent = rt_.run(client::send_direct(sender_, *target, *entry, meta, request, nullptr));
    auto t1 = std::chrono::steady_clock::now();
    o.sender_cpu_s = cpu_seconds() - cpu0;
    o.sender_io_cpu_s = io_thread_cpu_seconds(rt_.io()) - io_cpu0;
    if (flooder.joinable()) flooder.join();
    if (retry_flood) {
      retry_flood->stop();
      o.retry_flood = retry_flood->counts();
    }
    std::string result = next_line();
    std::string rss = next_line();
    std::string cpu = next_line();
    std::string io_cpu = next_line();
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(child_out);
    if (!sent) {
      std::cerr << "send failed: " << sent.error().display() << " / receiver: " << result << "\n";
      return std::nullopt;
    }
    if (result.rfind("done ", 0) != 0) {
      std::cerr << "receiver: " << result << "\n";
      return std::nullopt;
    }
    const fs::path placed = result.substr(5);
    if (digest_of(placed) != digest_of(source_) || fs::file_size(placed) != bytes_) {
      std::cerr << "placed file differs from the source\n";
      return std::nullopt;
    }
    fs::remove(placed);
    o.seconds = std::chrono::duration<double>(t1 - t0).count();
    o.peak_rss_mib = static_cast<double>(std::stol(rss.substr(rss.find(' ') + 1))) / 1024.0;
    o.receiver_cpu_s = cpu.rfind("cpu_s ", 0) == 0 ? std::stod(cpu.substr(6)) : 0.0;
    o.receiver_io_cpu_s = io_cpu.rfind("io_cpu_s ", 0) == 0 ? std::stod(io_cpu.substr(9)) : 0.0;
    return o;
  }

  // The slowest of kDialProbes dials to the receiver (each closed at once), in ms; -1 when one
  // did not connect within the desktop's limit.
  double probe_dials(const udp::endpoint& to, const Device& target) {
    auto decoded = crypto::decode_key32(target.sign_public_key);
    if (!decoded) return -1;
    quic::PublicKey key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    double slowest = 0;
    for (int i = 0; i < kDialProbes; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto c = rt_.run(sender_->endpoint.endpoint.connect(to, key, kDesktopDialLimit));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!c) {
        std::cerr << "dial " << i << " failed after " << ms << " ms: " << c.error().display() << "\n";
        return -1;
      }
      c->close(0, "done");
      slowest = std::max(slowest, ms);
    }
    return slowest;
  }

  double mbps(const Outcome& o) const { return static_cast<double>(bytes_) / 1e6 / o.seconds; }
  double per_gib(double seconds) const { return seconds * static_cast<double>(1ull << 30) / static_cast<double>(bytes_); }

  ~Bench() {
    if (sender_) sender_->endpoint.endpoint.close(0, "shutdown");
    sender_.reset();
    std::error_code ec;
    fs::remove(source_, ec);
  }

 private:
  test::TestServer::Tokens seed(const crypto::DeviceIdentity& id, const char* name) {
    test::TestServer::DeviceSeed s;
    s.user_id = user_;
    s.name = name;
    s.sign_public_key = id.sign_public_key_text();
    s.enc_public_key = id.enc_public_key_text();
    return server_.add_device(s);
  }

  const std::uint64_t bytes_;
  const fs::path work_;
  const Placement at_;
  fs::path source_, downloads_, config_;
  test::TestServer server_;
  std::string user_;
  crypto::Secret32 b_sign_ = crypto::Secret32::random(), b_enc_ = crypto::Secret32::random();
  test::TestServer::Tokens ta_, tb_;
  test::Runtime rt_{kIoThreads};
  std::shared_ptr<client::CoreClient> sender_;
};

int run_parent(std::uint64_t mib, fs::path work) {
  Bench bench(mib, std::move(work));
  if (bench.prepare() != 0) return 1;
  auto o = bench.transfer(Load{});
  if (!o) return 1;
  std::printf("direct_transfer_MBps: %.0f MB/s\n", bench.mbps(*o));
  std::printf("peak_rss_MiB: %.1f MiB\n", o->peak_rss_mib);
  std::printf("sender_cpu_s_per_GiB: %.2f s\n", bench.per_gib(o->sender_cpu_s));
  std::printf("receiver_cpu_s_per_GiB: %.2f s\n", bench.per_gib(o->receiver_cpu_s));
  std::printf("sender_strand_cpu_s_per_GiB: %.2f s\n", bench.per_gib(o->sender_io_cpu_s));
  std::printf("receiver_strand_cpu_s_per_GiB: %.2f s\n", bench.per_gib(o->receiver_io_cpu_s));
  return 0;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::optional<quic::CongestionControl> controller_named(const std::string& name) {
  if (name == "cubic") return quic::CongestionControl::Cubic;
  if (name == "bbr2") return quic::CongestionControl::Bbr2;
  if (name == "bbr") return quic::CongestionControl::Bbr;
  if (name == "reno") return quic::CongestionControl::Reno;
  return std::nullopt;
}

std::string percent_label(const std::string& p) {
  std::string s = p;
  for (auto& c : s) {
    if (c == '.') c = 'p';
  }
  return s;
}

// The sender (and the test server) in namespace a, each receiver in namespace b. The receiver
// reaches the test server through the veth: TCP arriving there is sent on to a's loopback,
// and only UDP is ever dropped. UDP skips connection tracking, so the QUIC path costs what it
// costs without the address translation.
void reach_server_across(const test::LossyLink& link) {
  const std::string& a = link.ns_a();
  auto must = [](const std::vector<std::string>& argv) {
    if (test::run_program(argv) != 0) throw std::runtime_error("command failed: " + argv.back());
  };
  for (const char* dev : {"all", "default"})
    must({"ip", "netns", "exec", a, "sysctl", "-qw", std::string("net.ipv4.conf.") + dev + ".route_localnet=1"});
  must({"ip", "netns", "exec", a, "sysctl", "-qw", "net.ipv4.conf." + link.dev_a() + ".route_localnet=1"});
  const std::vector<std::string> nft = {"ip", "netns", "exec", a, "nft"};
  auto run_nft = [&](std::vector<std::string> words) {
    auto argv = nft;
    argv.insert(argv.end(), words.begin(), words.end());
    must(argv);
  };
  run_nft({"add", "table", "ip", "quilnat"});
  run_nft({"add", "chain", "ip", "quilnat", "raw_in", "{ type filter hook prerouting priority -300 ; }"});
  run_nft({"add", "chain", "ip", "quilnat", "raw_out", "{ type filter hook output priority -300 ; }"});
  run_nft({"add", "rule", "ip", "quilnat", "raw_in", "meta", "l4proto", "udp", "notrack"});
  run_nft({"add", "rule", "ip", "quilnat", "raw_out", "meta", "l4proto", "udp", "notrack"});
  run_nft({"add", "chain", "ip", "quilnat", "to_server", "{ type nat hook prerouting priority -100 ; }"});
  run_nft({"add", "rule", "ip", "quilnat", "to_server", "iifname", link.dev_a(), "meta", "l4proto", "tcp", "dnat",
           "to", "127.0.0.1"});
}

int run_loss(std::uint64_t mib, const fs::path& work, const std::vector<std::string>& losses,
             const std::vector<std::string>& controllers) {
  if (const std::string why = test::LossyLink::unavailable(); !why.empty()) {
    std::cerr << "loss benchmark: " << why << "\n";
    return 1;
  }
  test::LossyLink link;
  reach_server_across(link);
  // Everything made from here on (the test server, the sender, their threads) is in a.
  test::InNamespace in_a(link.ns_a());
  Placement at;
  at.sender_ip = test::LossyLink::kAddressA;
  at.receiver_ip = test::LossyLink::kAddressB;
  at.server_host = test::LossyLink::kAddressA;
  at.receiver_ns = link.ns_b();
  for (const auto& name : controllers) {
    auto cc = controller_named(name);
    if (!cc) {
      std::cerr << "unknown congestion controller " << name << "\n";
      return 2;
    }
    at.cc = *cc;
    {
      // The same controller on namespace a's loopback, where nothing is lost and no veth costs
      // anything: the figure the lossless direct benchmark gives.
      Placement local;
      local.cc = *cc;
      Bench bench(mib, work, local);
      if (bench.prepare() != 0) return 1;
      auto o = bench.transfer(Load{});
      if (!o) {
        std::cerr << "transfer with " << name << " on the loopback failed\n";
        return 1;
      }
      std::printf("loss_%s_loopback_MBps: %.0f MB/s\n", name.c_str(), bench.mbps(*o));
    }
    Bench bench(mib, work, at);
    if (bench.prepare() != 0) return 1;
    double lossless = 0;
    for (const auto& loss : losses) {
      link.set_loss(std::stod(loss));
      const auto before = link.counts();
      auto o = bench.transfer(Load{});
      if (!o) {
        std::cerr << "transfer with " << name << " at " << loss << "% loss failed\n";
        return 1;
      }
      const auto after = link.counts();
      const double mbps = bench.mbps(*o);
      if (lossless == 0) lossless = mbps;
      const std::string key = "loss_" + name + "_" + percent_label(loss) + "pct";
      std::printf("%s_MBps: %.0f MB/s\n", key.c_str(), mbps);
      std::printf("%s_vs_lossless: %.2f ratio\n", key.c_str(), mbps / lossless);
      const auto arrived = after.arrived - before.arrived;
      std::printf("%s_dropped: %.2f %%\n", key.c_str(),
                  arrived ? 100.0 * static_cast<double>(after.dropped - before.dropped) / static_cast<double>(arrived)
                          : 0.0);
      std::fflush(stdout);
    }
  }
  link.set_loss(0);
  return 0;
}

int run_flood(std::uint64_t mib, fs::path work, std::uint64_t forged, double retry_rate) {
  Placement at;
  at.lan_timeout = kDesktopDialLimit;
  Bench bench(mib, std::move(work), at);
  if (bench.prepare() != 0) return 1;
  auto quiet = bench.transfer(Load{0, {}, 0, true});
  if (!quiet) return 1;
  // The forged packets come at an even pace over about the quiet transfer's time, so that the
  // receiver meets them all along the transfer rather than in one burst its socket drops.
  auto spread = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(quiet->seconds));
  auto flooded = bench.transfer(Load{forged, spread, 0, false});
  if (!flooded) return 1;
  auto retried = bench.transfer(Load{0, {}, retry_rate, true});
  if (!retried) {
    std::cerr << "the transfer during the Retry flood failed\n";
    return 1;
  }
  std::printf("quiet_transfer_MBps: %.0f MB/s\n", bench.mbps(*quiet));
  std::printf("flood_transfer_MBps: %.0f MB/s\n", bench.mbps(*flooded));
  std::printf("flood_peak_rss_MiB: %.1f MiB\n", flooded->peak_rss_mib);
  std::printf("quiet_peak_rss_MiB: %.1f MiB\n", quiet->peak_rss_mib);
  std::printf("flood_forged_packets_sent: %llu packets\n", static_cast<unsigned long long>(flooded->forged_sent));
  std::printf("quiet_dial_ms: %.1f ms\n", quiet->slowest_dial_ms);
  std::printf("retry_flood_dial_ms: %.1f ms\n", retried->slowest_dial_ms);
  std::printf("retry_flood_transfer_MBps: %.0f MB/s\n", bench.mbps(*retried));
  std::printf("retry_flood_handshakes: %llu handshakes (%llu Retries answered)\n",
              static_cast<unsigned long long>(retried->retry_flood.started),
              static_cast<unsigned long long>(retried->retry_flood.retries_answered));
  return retried->slowest_dial_ms < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint64_t forged = 0;
  double retry_rate = 300;
  std::string losses, controllers = "cubic,bbr2";
  fs::path dir = fs::temp_directory_path() / "quil-bench-direct";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--child" && i + 1 < argc) return run_child(argv[i + 1]);
    if (a == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--flood" && i + 1 < argc) forged = std::stoull(argv[++i]);
    else if (a == "--retry-rate" && i + 1 < argc) retry_rate = std::stod(argv[++i]);
    else if (a == "--loss" && i + 1 < argc) losses = argv[++i];
    else if (a == "--cc" && i + 1 < argc) controllers = argv[++i];
  }
  if (forged > 0) return run_flood(mib, dir, forged, retry_rate);
  if (!losses.empty()) return run_loss(mib, dir, split(losses), split(controllers));
  return run_parent(mib, dir);
}
