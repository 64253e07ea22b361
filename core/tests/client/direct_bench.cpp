// Direct transfer throughput: one CoreClient sends a file to another over QUIC on 127.0.0.1,
// file to file, both logged in to the in-process test server. The receiving client runs in a
// child process of its own so that its peak resident memory can be measured alone.
//
//   direct_bench [--mib N] [--dir D]    prints direct_transfer_MBps and peak_rss_MiB
//   direct_bench --child CONFIG         (the receiving side, started by the above)
//
// MB = 10^6 bytes. The placed file's BLAKE3 digest is compared with the source's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/api_client.hpp"
#include "client/client_test_support.hpp"
#include "client/direct.hpp"
#include "crypto/blake3.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "discovery/selection.hpp"
#include "server/test_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace quil;

// One I/O thread per process, i.e. per endpoint, as the transport's own benchmark has (two
// threads for its two endpoints). The QUIC endpoint works on one strand: with more I/O threads
// every hand-off between it and the transfer task wakes another thread, which costs about a
// third of the throughput here. The file work of a transfer runs on the blocking pool anyway.
constexpr int kIoThreads = 1;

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

crypto::Blake3Digest digest_of(const fs::path& p) {
  crypto::Blake3 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(4 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

void write_random_file(const fs::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> buf((4 << 20) / 8);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (std::uint64_t left = bytes; left > 0;) {
    for (auto& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::shared_ptr<api::ApiClient> api_for(const std::string& url, const test::TestServer::Tokens& t) {
  Session s{url, t.user_id, t.device_id, t.access_token, t.refresh_token, unix_now() + t.expires_in};
  return api::ApiClient::from_session(s, std::nullopt);
}

client::ClientOptions loopback_options(fs::path downloads) {
  client::ClientOptions o;
  o.download_dir = std::move(downloads);
  o.lan_timeout = std::chrono::seconds(2);
  o.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.mdns_enabled = false;
  return o;
}

// ---- The receiving side ------------------------------------------------------------------

int run_child(const std::string& config_path) {
  std::ifstream cfg(config_path);
  std::string url, user, device, access, refresh, sign, enc, downloads;
  std::uint64_t ttl = 0;
  cfg >> url >> user >> device >> access >> refresh >> ttl >> sign >> enc >> downloads;
  auto identity = std::make_shared<crypto::DeviceIdentity>(unhex(sign), unhex(enc));
  test::TestServer::Tokens tokens{user, device, access, refresh, ttl};

  test::Runtime rt(kIoThreads);
  auto started = rt.run(client::start_client(loopback_options(downloads), api_for(url, tokens), identity));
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
  c->endpoint.endpoint.close(0, "shutdown");
  accepting.wait();
  c.reset();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s\npeak_rss_kib %ld\n", outcome->c_str(), ru.ru_maxrss);
  std::fflush(stdout);
  return outcome->rfind("done ", 0) == 0 ? 0 : 1;
}

// ---- The sending side --------------------------------------------------------------------

int run_parent(std::uint64_t mib, fs::path work) {
  const std::uint64_t bytes = mib << 20;
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  const fs::path downloads = work / "downloads";
  fs::remove_all(downloads);
  write_random_file(source, bytes);

  test::TestServer server;
  const std::string user = server.add_account("bench@example.com", "secret", "Bench");
  auto ida = std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
  crypto::Secret32 b_sign = crypto::Secret32::random(), b_enc = crypto::Secret32::random();
  crypto::DeviceIdentity idb(b_sign, b_enc);
  auto seed = [&](const crypto::DeviceIdentity& id, const char* name) {
    test::TestServer::DeviceSeed s;
    s.user_id = user;
    s.name = name;
    s.sign_public_key = id.sign_public_key_text();
    s.enc_public_key = id.enc_public_key_text();
    return server.add_device(s);
  };
  auto ta = seed(*ida, "Sender");
  auto tb = seed(idb, "Receiver");

  const fs::path config = work / "receiver.cfg";
  {
    std::ofstream cfg(config);
    cfg << server.url() << ' ' << tb.user_id << ' ' << tb.device_id << ' ' << tb.access_token << ' '
        << tb.refresh_token << ' ' << tb.expires_in << ' ' << hex(b_sign.span()) << ' ' << hex(b_enc.span()) << ' '
        << downloads.string() << '\n';
  }

  int out[2];
  if (pipe(out) != 0) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cfg_arg = config.string();
  char* argv[] = {self.data(), const_cast<char*>("--child"), cfg_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ) != 0) return 2;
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
    return 1;
  }
  const std::string port = first.substr(5);

  test::Runtime rt(kIoThreads);
  auto started = rt.run(client::start_client(loopback_options(work / "sender-downloads"), api_for(server.url(), ta), ida));
  if (!started) {
    std::cerr << "sender did not start: " << started.error().display() << "\n";
    return 1;
  }
  auto sender = *started;
  auto target = sender->find_device(tb.device_id);
  target->lan_addresses = {"127.0.0.1:" + port};
  auto entry = discovery::file_entry_from_path(source);
  FileMeta meta{entry->name, entry->size, std::nullopt, entry->modified_at, std::nullopt};
  CreateTransfer request{tb.device_id, TransferMode::Direct, entry->size, "sealed", std::nullopt};

  auto t0 = std::chrono::steady_clock::now();
  auto sent = rt.run(client::send_direct(sender, *target, *entry, meta, request, nullptr));
  auto t1 = std::chrono::steady_clock::now();
  std::string result = next_line();
  std::string rss = next_line();
  int status = 0;
  waitpid(pid, &status, 0);
  sender->endpoint.endpoint.close(0, "shutdown");
  sender.reset();
  if (!sent) {
    std::cerr << "send failed: " << sent.error().display() << " / receiver: " << result << "\n";
    return 1;
  }
  if (result.rfind("done ", 0) != 0) {
    std::cerr << "receiver: " << result << "\n";
    return 1;
  }
  const fs::path placed = result.substr(5);
  if (digest_of(placed) != digest_of(source) || fs::file_size(placed) != bytes) {
    std::cerr << "placed file differs from the source\n";
    return 1;
  }
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  long rss_kib = std::stol(rss.substr(rss.find(' ') + 1));
  std::printf("direct_transfer_MBps: %.0f MB/s\n", static_cast<double>(bytes) / 1e6 / secs);
  std::printf("peak_rss_MiB: %.1f MiB\n", static_cast<double>(rss_kib) / 1024.0);
  fs::remove(placed);
  fs::remove(source);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  fs::path dir = fs::temp_directory_path() / "quil-bench-direct";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--child" && i + 1 < argc) return run_child(argv[i + 1]);
    if (a == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
  }
  return run_parent(mib, dir);
}
