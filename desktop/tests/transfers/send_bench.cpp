// Desktop send throughput: the page's send_files of one file, through the real router, from
// one desktop installation to another of the same account over the direct path on 127.0.0.1.
// Each installation is a desktop state with its real receiver, signed in to the in-process
// test server, its events flowing into a recording emitter; the receiving one runs in a child
// process of its own, as two programs on two machines would (and as the core's direct
// benchmark has it, so that the two figures compare).
//
//   desktop_send_bench [--mib N] [--dir D] [--threads N]
//   desktop_send_bench --child ROOT PROTECTION THREADS     (the receiving side)
//
// Prints desktop_send_MBps (from the call to the "history" event that marks the entry done),
// and for each side the "history" events of the file's entry from its "active" event to its
// "done" event: all of them; the fixed ones, which no throttle holds back (the two status
// changes, the first progress report and the final one: 4 a file whatever its length); the
// throttled progress changes per second of that span, the rate the page sees during a long
// transfer; and the shortest gap between two progress changes before the final one.
// MB = 10^6 bytes.
// The placed file's BLAKE3 digest is compared with the source's.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_harness.hpp"
#include "client/bench_files.hpp"

namespace {

using namespace quil;
using namespace quil::desktop;
using namespace quil::desktop::transfer_bench;

// Each installation runs its runtime with as many threads as the program's.
constexpr int kProgramRuntimeThreads = shell::kRuntimeThreads;

// Records every event with the time it was emitted; wakes a waiter when a "history" event
// shows an entry that has ended (done or failed).
class TimedEmitter final : public EventEmitter {
 public:
  struct Event {
    Clock::time_point at;
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string payload_json) override {
    const auto now = Clock::now();
    bool ended = event == "history" && (payload_json.find(R"("status":"done")") != std::string::npos ||
                                        payload_json.find(R"("status":"failed")") != std::string::npos);
    {
      std::lock_guard l(mu_);
      events_.push_back({now, std::string(event), std::move(payload_json)});
      if (ended && !ended_) ended_ = events_.size() - 1;
    }
    if (ended) cv_.notify_all();
  }

  // The first "history" event of an ended entry.
  std::optional<Event> wait_for_end(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return ended_.has_value(); })) return std::nullopt;
    return events_[*ended_];
  }

  // Events of that name emitted within [from, to].
  std::size_t count(std::string_view name, Clock::time_point from, Clock::time_point to) {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name && e.at >= from && e.at <= to) ++n;
    return n;
  }
  // When the first event of that name holding the text was emitted.
  std::optional<Clock::time_point> first(std::string_view name, std::string_view text) {
    std::lock_guard l(mu_);
    for (const auto& e : events_)
      if (e.name == name && e.payload.find(text) != std::string::npos) return e.at;
    return std::nullopt;
  }
  // The "history" events of one entry, in order.
  std::vector<Event> history_of(const std::string& entry_id) {
    const std::string head = R"({"id":")" + entry_id + "\"";
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == "history" && e.payload.rfind(head, 0) == 0) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::size_t> ended_;
};

// The "history" events of one file's entry from its "active" event to its "done" event, both
// counted. A change of status is fixed, and so are the first progress report and the final
// one (bytes equal to the size), which pass whatever the throttle's clock says; every other
// progress change is one the throttle let through.
struct HistoryFigures {
  std::size_t all = 0;
  std::size_t fixed = 0;
  std::size_t throttled = 0;
  double seconds = 0;
  double min_gap_ms = 0;  // between two progress changes before the final one (0: fewer than two)

  static HistoryFigures of(const std::vector<TimedEmitter::Event>& events) {
    HistoryFigures f;
    std::optional<std::string> status;
    std::optional<Clock::time_point> from, last_progress;
    bool first_seen = false, final_seen = false;
    for (const auto& e : events) {
      const auto entry = nlohmann::json::parse(e.payload);
      const std::string now_status = entry["status"];
      if (!from && now_status != "active") continue;  // "pending" belongs to the call
      if (!from) from = e.at;
      ++f.all;
      if (now_status != status) {
        ++f.fixed;
        status = now_status;
      } else if (entry["bytes"] == entry["size"] && !final_seen) {
        ++f.fixed;
        final_seen = true;
      } else {
        if (first_seen)
          ++f.throttled;
        else
          ++f.fixed;
        first_seen = true;
        if (last_progress) {
          const double gap = std::chrono::duration<double, std::milli>(e.at - *last_progress).count();
          if (f.min_gap_ms == 0 || gap < f.min_gap_ms) f.min_gap_ms = gap;
        }
        last_progress = e.at;
      }
      if (now_status != "active") {
        f.seconds = std::chrono::duration<double>(e.at - *from).count();
        break;
      }
    }
    return f;
  }
  double throttled_per_s() const { return static_cast<double>(throttled) / std::max(seconds, 1e-9); }

  void print(const char* side) const {
    std::printf("%s_history_events: %zu events\n", side, all);
    std::printf("%s_history_fixed_events: %zu events\n", side, fixed);
    std::printf("%s_history_throttled_per_s: %.1f /s\n", side, throttled_per_s());
    std::printf("%s_history_min_gap_ms: %.0f ms\n", side, min_gap_ms);
  }
};

// ---- The receiving side ------------------------------------------------------------------

int run_child(const fs::path& root, const fs::path& protection, int threads) {
  use_protection(protection);
  std::optional<TimedEmitter::Event> end;
  std::optional<Clock::time_point> started;
  HistoryFigures history;
  std::size_t quil_events = 0;
  auto events = std::make_shared<TimedEmitter>();
  {
    ReceiverTuning tuning;
    tuning.mdns_enabled = false;
    Installation me(root, events, std::move(tuning), false, threads);
    if (!start_as_receiver(me)) return 1;
    end = events->wait_for_end(std::chrono::seconds(600));
    started = events->first("history", R"("status":"active")");
    if (end && started) {
      const std::string id = nlohmann::json::parse(end->payload)["id"];
      history = HistoryFigures::of(events->history_of(id));
      quil_events = events->count("quil-event", *started, end->at);
    }
  }
  if (!end || !started) {
    std::printf("failed nothing arrived\n");
    return 1;
  }
  auto entry = nlohmann::json::parse(end->payload);
  if (entry["status"] != "done") {
    std::printf("failed %s\n", entry["error"].dump().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("done %s\n", entry["path"].get<std::string>().c_str());
  std::printf("events %zu %zu %zu %.6f %.3f %zu\n", history.all, history.fixed, history.throttled, history.seconds,
              history.min_gap_ms, quil_events);
  std::printf("peak_rss_kib %ld\n", ru.ru_maxrss);
  std::fflush(stdout);
  return 0;
}

// ---- The sending side --------------------------------------------------------------------

int run_parent(std::uint64_t mib, const fs::path& work, int threads) {
  const std::uint64_t bytes = mib << 20;
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  bench::write_random_file(source, bytes);
  const fs::path protection = work / "protection";
  use_protection(protection);

  quil::test::TestServer server;
  const std::string user = server.add_account("bench@example.com", "secret", "Bench");
  const auto sender_tokens = enrol(server, user, work / "sender", "Sender");
  const auto receiver_tokens = enrol(server, user, work / "receiver", "Receiver");
  (void)sender_tokens;

  ReceiverProcess receiver;
  if (const int started = receiver.start({"--child", (work / "receiver").string(), protection.string(),
                                          std::to_string(threads)});
      started != 0)
    return started;

  int status = 1;
  {
    auto events = std::make_shared<TimedEmitter>();
    ReceiverTuning tuning;
    tuning.mdns_enabled = false;
    Installation me(work / "sender", events, std::move(tuning), false, threads);
    auto up = me.run(start_receiver(me.handle));
    if (!up.ok() || !*up) {
      std::cerr << "sender did not start\n";
      return 1;
    }
    if (!wait_until_reachable(me, receiver_tokens.device_id)) return 1;

    commands::CommandRouter router(me.handle);
    const auto t0 = send_files(router, receiver_tokens.device_id, {source.string()});
    if (!t0) return 1;
    auto end = events->wait_for_end(std::chrono::seconds(600));
    std::string result = receiver.next_line();
    std::string counts = receiver.next_line();
    std::string rss = receiver.next_line();
    status = receiver.wait();
    if (!end) {
      std::cerr << "the send never ended; receiver: " << result << "\n";
      return 1;
    }
    auto entry = nlohmann::json::parse(end->payload);
    if (entry["status"] != "done" || entry["mode"] != "direct") {
      std::cerr << "send ended " << end->payload << " / receiver: " << result << "\n";
      return 1;
    }
    if (result.rfind("done ", 0) != 0) {
      std::cerr << "receiver: " << result << "\n";
      return 1;
    }
    const fs::path placed = result.substr(5);
    if (fs::file_size(placed) != bytes || bench::digest_of(placed) != bench::digest_of(source)) {
      std::cerr << "placed file differs from the source\n";
      return 1;
    }
    const double secs = std::chrono::duration<double>(end->at - *t0).count();
    const auto sent = HistoryFigures::of(events->history_of(entry["id"]));
    HistoryFigures received;
    std::size_t r_events = 0;
    if (std::sscanf(counts.c_str(), "events %zu %zu %zu %lf %lf %zu", &received.all, &received.fixed,
                    &received.throttled, &received.seconds, &received.min_gap_ms, &r_events) != 6) {
      std::cerr << "receiver's counts unreadable: " << counts << "\n";
      return 1;
    }

    std::printf("desktop_send_MBps: %.0f MB/s\n", static_cast<double>(bytes) / 1e6 / secs);
    std::printf("desktop_send_seconds: %.2f s\n", secs);
    sent.print("sender");
    received.print("receiver");
    std::printf("receiver_quil_events: %zu events\n", r_events);
    std::printf("receiver_peak_rss_MiB: %.1f MiB\n", std::stod(rss.substr(rss.find(' ') + 1)) / 1024.0);
    fs::remove(placed);
  }
  fs::remove(source);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int threads = kProgramRuntimeThreads;
  fs::path dir = fs::temp_directory_path() / "quil-bench-desktop";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--child" && i + 3 < argc) return run_child(argv[i + 1], argv[i + 2], std::stoi(argv[i + 3]));
    if (a == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--threads" && i + 1 < argc) threads = std::stoi(argv[++i]);
  }
  try {
    return run_parent(mib, dir, threads);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
