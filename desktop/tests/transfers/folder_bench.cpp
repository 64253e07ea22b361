// Folder send benchmark: the page's send_files of one folder, through the real router, from
// one desktop installation to another of the same account on 127.0.0.1, the receiving one in
// a child process of its own (as desktop_send_bench has it). Each placed file is compared
// with its source.
//
//   folder_bench --files N --kib K [--dir D] [--delay-ms MS] [--unreachable] [--label L]
//   folder_bench --child ROOT PROTECTION COUNT     (the receiving side)
//
// --delay-ms: the test server answers every request that much later. --unreachable: the
// receiver's reported address is a closed UDP port on 127.0.0.1, so every item goes by the
// relay. The sender runs with mDNS on, its responder answering nothing about the receiver
// (as when multicast does not reach it): the direct path then rests on the reported address.
//
// QUIL_BENCH_PROTECTION_THREADS=N sets both installations' packet-protection threads (0: all
// of it on the endpoint's strand).
//
// Prints, each line prefixed with L_ (default "folder"):
//   files_per_s, MBps          from the call to the moment both sides have ended every item
//   ms_per_item                the same, per item
//   sender_item_ms             median of one item on the sending side, from its history entry
//                              shown active to shown done (over the entries the history keeps)
//   between_items_ms           median from one item shown done to the next one shown active
//   <phase>_ms                 median per item of each phase of the direct path: lookup, dial
//                              (dialling and handshake), register (create_transfer), content,
//                              result (waiting for the receiver's result), receiver_server (the
//                              receiver's own server calls, off the sender's path)
//   requests_per_item          every request the server received during the send, per item
//   direct_items, relay_items  how the items went
//   sender_rss_MiB             the sending process's resident memory after the send
// MB = 10^6 bytes.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_harness.hpp"
#include "discovery/fake_mdns.hpp"

namespace {

using namespace quil;
using namespace quil::desktop;
using namespace quil::desktop::transfer_bench;

// Records the "history" entries that end (done or failed), in one direction; wakes a waiter
// once `expected` of them have.
class EndCounter final : public EventEmitter {
 public:
  explicit EndCounter(std::string direction) : direction_(std::move(direction)) {}

  void emit(std::string_view event, std::string payload_json) override {
    if (event != "history") return;
    if (payload_json.find(R"("status":"active")") != std::string::npos) {
      const auto at = Clock::now();
      const auto from = payload_json.find(R"("id":")");
      if (from == std::string::npos) return;
      const std::string id = payload_json.substr(from + 6, payload_json.find('"', from + 6) - from - 6);
      std::lock_guard l(mu_);
      started_.emplace(id, at);
      return;
    }
    if (payload_json.find(R"("status":"done")") == std::string::npos &&
        payload_json.find(R"("status":"failed")") == std::string::npos)
      return;
    auto entry = nlohmann::json::parse(payload_json, nullptr, false);
    if (!entry.is_object() || entry.value("direction", "") != direction_) return;
    std::lock_guard l(mu_);
    if (ended_.count(entry["id"])) return;
    ended_[entry["id"]] = entry;
    last_ = Clock::now();
    end_at_[entry["id"]] = last_;
    cv_.notify_all();
  }

  // Medians over the entries seen from start to end: the time of one item, and the gap from
  // one item's end to the next one's start (ms).
  std::pair<double, double> item_and_gap_ms() {
    std::lock_guard l(mu_);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (const auto& [id, start] : started_) {
      auto e = end_at_.find(id);
      if (e != end_at_.end()) spans.emplace_back(start, e->second);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<double> items, gaps;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      items.push_back(std::chrono::duration<double, std::milli>(spans[i].second - spans[i].first).count());
      if (i > 0) gaps.push_back(std::chrono::duration<double, std::milli>(spans[i].first - spans[i - 1].second).count());
    }
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return {median(items), median(gaps)};
  }

  bool wait_for(std::size_t expected, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_.size() >= expected; });
  }
  std::vector<nlohmann::json> entries() {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [id, e] : ended_) out.push_back(e);
    return out;
  }
  Clock::time_point last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  std::string direction_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, nlohmann::json> ended_;
  std::map<std::string, Clock::time_point> started_, end_at_;
  Clock::time_point last_{};
};

// Durations of each phase, as the engine reports them.
class PhaseLog {
 public:
  void add(client::TransferPhase p, std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    by_phase_[p].push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::size_t count(client::TransferPhase p) {
    std::lock_guard l(mu_);
    return by_phase_[p].size();
  }
  double median_ms(client::TransferPhase p) {
    std::lock_guard l(mu_);
    auto v = by_phase_[p];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::mutex mu_;
  std::map<client::TransferPhase, std::vector<double>> by_phase_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A UDP port on 127.0.0.1 that nothing listens on (bound, then let go).
std::uint16_t closed_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Ids of the path: "/v1/transfers/abc/complete" -> "/v1/transfers/:id/complete".
std::string path_shape(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  int depth = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i + 1);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    out += depth >= 2 && part != "/complete" && part != "/blob" && part != "/cancel" ? "/:id" : part;
    ++depth;
    i = j;
  }
  return out;
}

void protection_threads(ReceiverTuning& tuning) {
  if (const char* n = std::getenv("QUIL_BENCH_PROTECTION_THREADS"))
    tuning.engine.transport.protection_threads = std::strtoul(n, nullptr, 10);
}

// ---- The receiving side ------------------------------------------------------------------

int run_child(const fs::path& root, const fs::path& protection, std::size_t count) {
  use_protection(protection);
  auto ends = std::make_shared<EndCounter>("in");
  auto phases = std::make_shared<PhaseLog>();
  ReceiverTuning tuning;
  tuning.mdns_enabled = false;
  protection_threads(tuning);
  tuning.engine.on_phase = [phases](client::TransferPhase p, std::chrono::nanoseconds d) { phases->add(p, d); };
  bool all = false;
  Clock::time_point last{};
  {
    Installation me(root, ends, std::move(tuning), true);
    if (!start_as_receiver(me)) return 1;
    all = ends->wait_for(count, std::chrono::seconds(900));
    last = ends->last();
  }
  for (const auto& e : ends->entries()) {
    if (e["status"] == "done")
      std::printf("placed %s\n", e["path"].get<std::string>().c_str());
    else
      std::printf("lost %s\n", e.dump().c_str());
  }
  std::printf("receiver_server %.6f\n", phases->median_ms(client::TransferPhase::ReceiverServer));
  std::printf("last %lld\n", static_cast<long long>(last.time_since_epoch().count()));
  std::printf("%s\n", all ? "end" : "incomplete");
  std::fflush(stdout);
  return all ? 0 : 1;
}

// ---- The sending side --------------------------------------------------------------------

struct Options {
  std::size_t files = 1000;
  std::size_t kib = 16;
  fs::path dir = fs::temp_directory_path() / "quil-bench-folder";
  std::chrono::milliseconds delay{0};
  bool unreachable = false;
  std::string label = "folder";
};

int run_parent(const Options& o) {
  fs::remove_all(o.dir);
  fs::create_directories(o.dir);
  const fs::path folder = o.dir / "source" / "dossier";
  fs::create_directories(folder);
  {
    std::vector<char> bytes(o.kib * 1024);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t f = 0; f < o.files; ++f) {
      for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x);
      }
      char name[32];
      std::snprintf(name, sizeof name, "f%05zu.bin", f);
      std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  const fs::path protection = o.dir / "protection";
  use_protection(protection);

  quil::test::TestServer server;
  const std::string user = server.add_account("bench@example.com", "secret", "Bench");
  (void)enrol(server, user, o.dir / "sender", "Sender");
  const auto receiver_tokens = enrol(server, user, o.dir / "receiver", "Receiver");
  if (o.unreachable)
    server.pin_lan_addresses(receiver_tokens.device_id, {"127.0.0.1:" + std::to_string(closed_udp_port())});

  ReceiverProcess receiver;
  if (const int started = receiver.start({"--child", (o.dir / "receiver").string(), protection.string(),
                                          std::to_string(o.files)});
      started != 0)
    return started;

  auto ends = std::make_shared<EndCounter>("out");
  auto phases = std::make_shared<PhaseLog>();
  ReceiverTuning tuning;
  // mDNS on, as in the program, with a responder that hears nothing of the receiver.
  tuning.mdns_enabled = true;
  auto silent_lan = std::make_shared<discovery::FakeMdnsNetwork>();
  tuning.engine.start_mdns = [silent_lan]() -> Result<std::shared_ptr<discovery::MdnsService>> {
    return std::shared_ptr<discovery::MdnsService>(std::make_shared<discovery::FakeMdns>(
        silent_lan, std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")}));
  };
  tuning.engine.on_phase = [phases](client::TransferPhase p, std::chrono::nanoseconds d) { phases->add(p, d); };
  protection_threads(tuning);

  int status = 1;
  // The window hidden: the send's summary notification marks the end of the sending task (the
  // history keeps only the latest entries, so it cannot tell of every item of a large folder).
  Installation me(o.dir / "sender", ends, std::move(tuning), false);
  auto up = me.run(start_receiver(me.handle));
  if (!up.ok() || !*up) {
    std::cerr << "sender did not start\n";
    return 1;
  }
  if (!wait_until_reachable(me, receiver_tokens.device_id)) return 1;

  server.set_answer_delay(o.delay);
  server.clear_requests();
  commands::CommandRouter router(me.handle);
  const auto t0 = send_files(router, receiver_tokens.device_id, {folder.string()});
  if (!t0) return 1;
  if (!me.notifier->wait_for(1, std::chrono::seconds(900))) {
    std::cerr << "the send never ended\n";
    return 1;
  }
  const auto sender_end = Clock::now();
  const std::string summary = me.notifier->notifications().front().body;
  if (summary != std::to_string(o.files) + " fichier(s) envoyé(s) à Receiver") {
    std::cerr << "the send ended with: " << summary << "\n";
    return 1;
  }
  std::vector<std::string> placed;
  std::string line, receiver_server = "0", receiver_last;
  for (;;) {
    line = receiver.next_line();
    if (line.empty() || line == "end" || line == "incomplete") break;
    if (line.rfind("placed ", 0) == 0) placed.push_back(line.substr(7));
    else if (line.rfind("receiver_server ", 0) == 0) receiver_server = line.substr(16);
    else if (line.rfind("last ", 0) == 0) receiver_last = line.substr(5);
    else std::cerr << "receiver: " << line << "\n";
  }
  status = receiver.wait();
  const auto requests = server.requests();
  if (line != "end" || placed.size() != o.files) {
    std::cerr << "receiver placed " << placed.size() << " of " << o.files << " files (" << line << ")\n";
    return 1;
  }
  // Each item that went direct timed its wait for the receiver's result; the others went by
  // the relay (the summary says that every item was sent).
  const std::size_t direct = phases->count(client::TransferPhase::Result);
  const std::size_t relay = o.files - direct;
  // Every placed file holds its source's bytes.
  const fs::path downloads = o.dir / "receiver" / "downloads";
  std::set<std::string> seen;
  for (const auto& p : placed) {
    const fs::path rel = fs::path(p).lexically_relative(downloads);
    const fs::path source = folder.parent_path() / rel;
    if (!fs::exists(source) || read_all(p) != read_all(source) || !seen.insert(rel.string()).second) {
      std::cerr << "placed file " << p << " differs from its source\n";
      return 1;
    }
  }
  const Clock::time_point receiver_end{Clock::duration(std::stoll(receiver_last))};
  const double secs = std::chrono::duration<double>(std::max(sender_end, receiver_end) - *t0).count();
  const double n = static_cast<double>(o.files);
  const double bytes = n * static_cast<double>(o.kib) * 1024.0;
  std::map<std::string, std::size_t> by_path;
  for (const auto& r : requests) ++by_path[r.method + " " + path_shape(r.path)];

  const std::string& L = o.label;
  std::printf("%s_files_per_s: %.1f files/s\n", L.c_str(), n / secs);
  std::printf("%s_MBps: %.1f MB/s\n", L.c_str(), bytes / 1e6 / secs);
  std::printf("%s_ms_per_item: %.3f ms\n", L.c_str(), secs * 1000.0 / n);
  using P = client::TransferPhase;
  const auto [item_ms, gap_ms] = ends->item_and_gap_ms();
  std::printf("%s_sender_item_ms: %.3f ms\n", L.c_str(), item_ms);
  std::printf("%s_between_items_ms: %.3f ms\n", L.c_str(), gap_ms);
  std::printf("%s_lookup_ms: %.3f ms\n", L.c_str(), phases->median_ms(P::Lookup));
  std::printf("%s_dial_ms: %.3f ms\n", L.c_str(), phases->median_ms(P::Dial));
  std::printf("%s_register_ms: %.3f ms\n", L.c_str(), phases->median_ms(P::Register));
  std::printf("%s_content_ms: %.3f ms\n", L.c_str(), phases->median_ms(P::Content));
  std::printf("%s_result_ms: %.3f ms\n", L.c_str(), phases->median_ms(P::Result));
  std::printf("%s_receiver_server_ms: %.3f ms\n", L.c_str(), std::stod(receiver_server));
  std::printf("%s_requests_per_item: %.2f requests\n", L.c_str(), static_cast<double>(requests.size()) / n);
  for (const auto& [path, k] : by_path)
    std::printf("#  %s: %.2f per item\n", path.c_str(), static_cast<double>(k) / n);
  std::printf("%s_direct_items: %zu items\n", L.c_str(), direct);
  std::printf("%s_relay_items: %zu items\n", L.c_str(), relay);
  std::printf("%s_sender_rss_MiB: %.1f MiB\n", L.c_str(), rss_mib());
  std::fflush(stdout);
  fs::remove_all(downloads);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--child" && i + 3 < argc) return run_child(argv[i + 1], argv[i + 2], std::stoul(argv[i + 3]));
    if (a == "--files" && i + 1 < argc) o.files = std::stoul(argv[++i]);
    else if (a == "--kib" && i + 1 < argc) o.kib = std::stoul(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--delay-ms" && i + 1 < argc) o.delay = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--unreachable") o.unreachable = true;
    else if (a == "--label" && i + 1 < argc) o.label = argv[++i];
  }
  try {
    return run_parent(o);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
