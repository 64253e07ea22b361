// What the desktop transfer benchmarks share: two installations of one account signed in to
// the in-process test server, the receiving one in a child process of this same program (as
// two programs on two machines would have it), the sender waiting until it can reach the
// receiver, and the page's send_files through the real router.
//
// - Installation: a desktop state below a root, the platform facilities as recording fakes,
//   its runtime's threads; the receiver is closed and the runtime stopped when it goes.
// - use_protection(dir): the data-protection key and machine id of the run, below dir.
// - enrol(server, user, root, name): seeds the installation below root as a device of the
//   account and stores its session.
// - ReceiverProcess: this program started again with other arguments, its output read line by
//   line; start() waits for its "ready" line.
// - wait_until_reachable(me, device): reloads the device list until it holds the device's
//   addresses.
// - send_files(router, device, paths): the page's call, answered; when it was made.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/router.hpp"
#include "crypto/protect.hpp"
#include "crypto/session_store.hpp"
#include "server/test_server.hpp"
#include "shell/runtime.hpp"
#include "state/app_state.hpp"
#include "support/fakes.hpp"
#include "util/blocking_pool.hpp"

extern char** environ;

namespace quil::desktop::transfer_bench {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Installation {
  // `tuning` as the receiver is to run, bound to 127.0.0.1; `threads` as many as the program's
  // runtime has unless told.
  Installation(const fs::path& root, std::shared_ptr<EventEmitter> events, ReceiverTuning tuning, bool window_shown,
               int threads = shell::kRuntimeThreads)
      : work(io.get_executor()) {
    AppStateConfig config;
    config.places.data_dir = root / "data";
    config.places.default_download_dir = root / "downloads";
    config.tuning = std::move(tuning);
    config.tuning.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto loaded = load_app_state(std::move(config));
    if (!loaded.ok()) throw std::runtime_error("load_app_state: " + loaded.error().display());
    state = std::move(loaded).value();
    handle.state = state;
    handle.executor = io.get_executor();
    handle.events = std::move(events);
    handle.notifier = notifier;
    handle.clipboard = std::make_shared<desktop::test::FakeClipboard>();
    handle.window = std::make_shared<desktop::test::FakeWindow>(window_shown);
    handle.send_to = std::make_shared<desktop::test::RecordingSendTo>();
    handle.autostart = std::make_shared<desktop::test::FakeAutostart>();
    handle.dialogs = std::make_shared<desktop::test::FakeDialogs>();
    handle.opener = std::make_shared<desktop::test::RecordingOpener>();
    handle.control = std::make_shared<desktop::test::RecordingAppControl>();
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~Installation() {
    run(close_receiver(handle));
    work.reset();
    io.stop();
    for (auto& t : runners) t.join();
    // File work still on the pool may yet hand its result to this context (the receiving
    // side's last event is emitted from such work): the context must outlive it.
    wait_for_blocking_work();
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto task = wrapped(std::move(a));
    return std::move(*asio::co_spawn(io, std::move(task), asio::use_future).get());
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::use_future).get(); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> runners;
  std::shared_ptr<AppState> state;
  std::shared_ptr<desktop::test::RecordingNotifier> notifier = std::make_shared<desktop::test::RecordingNotifier>();
  AppHandle handle;
};

inline void use_protection(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path machine_id = dir / "machine-id";
  if (!fs::exists(machine_id)) std::ofstream(machine_id) << "0123456789abcdef0123456789abcdef\n";
  crypto::set_protection_location_override(crypto::ProtectionLocation{dir / "data-protection.key", machine_id});
}

inline quil::test::TestServer::Tokens enrol(quil::test::TestServer& server, const std::string& user,
                                            const fs::path& root, const std::string& name) {
  AppStateConfig config;
  config.places.data_dir = root / "data";
  config.places.default_download_dir = root / "downloads";
  auto state = load_app_state(std::move(config));
  if (!state.ok()) throw std::runtime_error("load_app_state: " + state.error().display());
  quil::test::TestServer::DeviceSeed seed;
  seed.user_id = user;
  seed.name = name;
  seed.platform = "linux";
  seed.sign_public_key = (*state)->identity()->sign_public_key_text();
  seed.enc_public_key = (*state)->identity()->enc_public_key_text();
  auto tokens = server.add_device(seed);
  Session s{server.url(), tokens.user_id, tokens.device_id, tokens.access_token, tokens.refresh_token,
            static_cast<std::uint64_t>(std::time(nullptr)) + tokens.expires_in};
  auto saved = crypto::save_session((*state)->session_path(), s);
  if (!saved.ok()) throw std::runtime_error("save_session: " + saved.error().display());
  return tokens;
}

class ReceiverProcess {
 public:
  ReceiverProcess() = default;
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;
  ~ReceiverProcess() {
    if (out_) std::fclose(out_);
  }

  // Starts this program with `args` (after its own name), its standard output piped here, and
  // reads its first line: 0 once it said "ready", 1 when it said something else, 2 when it
  // could not be started.
  int start(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return 2;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{self.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) return 2;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    if (std::string first = next_line(); first != "ready") {
      std::cerr << "receiver did not start: " << first << "\n";
      return 1;
    }
    return 0;
  }

  // The next line it wrote, without its end; "" once it has closed its output.
  std::string next_line() {
    if (!std::fgets(line_.data(), static_cast<int>(line_.size()), out_)) return "";
    std::string s(line_.data());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Waits for it to end: its status as waitpid reports it.
  int wait() {
    int status = 1;
    waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  std::vector<char> line_ = std::vector<char>(1 << 16);
};

// The child's half of ReceiverProcess::start: starts the installation's receiver and says
// "ready" on standard output, or "failed" and why.
inline bool start_as_receiver(Installation& me) {
  auto up = me.run(start_receiver(me.handle));
  if (!up.ok() || !*up) {
    std::printf("failed %s\n", up.ok() ? "no session" : up.error().display().c_str());
    return false;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return true;
}

// The receiver's addresses reach the server with its live session's greeting; the sender
// reloads its list until it holds them, as a presence change would make it do.
inline bool wait_until_reachable(Installation& me, const std::string& device_id) {
  auto sender = me.run(me.state->current_client());
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto target = sender->find_device(device_id);
    if (target.ok() && !target->lan_addresses.empty()) return true;
    if (Clock::now() > give_up) {
      std::cerr << "the receiver's address never reached the sender\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)me.run(client::refresh_device_list(sender));
  }
}

// The page's send_files of `paths` to the device: when the call was made, once it has been
// answered as a started send (nothing, and the answer said, when it was not).
inline std::optional<Clock::time_point> send_files(commands::CommandRouter& router, const std::string& device_id,
                                                   const std::vector<std::string>& paths) {
  std::promise<std::pair<bool, std::string>> answered;
  const std::string args = nlohmann::json{{"deviceId", device_id}, {"files", paths}}.dump();
  const auto t0 = Clock::now();
  router.dispatch("send_files", InvokePayload{args},
                  [&answered](bool ok, std::string json) { answered.set_value({ok, std::move(json)}); });
  auto answer = answered.get_future().get();
  if (!answer.first || answer.second != "null") {
    std::cerr << "send_files answered " << answer.second << "\n";
    return std::nullopt;
  }
  return t0;
}

}  // namespace quil::desktop::transfer_bench
