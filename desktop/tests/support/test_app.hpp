// TestApp: an application handle for desktop tests, built from the recording fakes and a real
// AppState on a temporary data directory, with an io_context served by a few threads.
//
// - Places: data directory dir()/"data", default download directory dir()/"downloads".
// - The receiver tuning binds 127.0.0.1 port 0, gives the LAN path 1 s, uses a fake mDNS
//   network of its own (mdns_network()) and short live-session timings; options.tune may
//   change it further before the state is made.
// - The data protection of stored secrets uses a key below one temporary folder of the test
//   process (never the user's own).
// - sign_in(server, ...) seeds an account (or reuses user_id) and this device with the state's
//   real keys on the test server, and writes "session.json" for it; start_receiver() then
//   starts the real receiver against that server.
// - The destructor closes the receiver (the session's API client goes with it), then the io_context.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/fake_mdns.hpp"
#include "server/test_server.hpp"
#include "state/app_state.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace quil::desktop::test {

using quil::test::TestServer;

struct TestAppOptions {
  bool window_visible = false;
  int threads = 3;
  // Written as "settings.json" before the state is loaded.
  std::optional<std::string> settings_file;
  // The default download directory; unset: dir()/"downloads".
  std::optional<std::filesystem::path> default_download_dir;
  // Last changes to the receiver tuning.
  std::function<void(ReceiverTuning&)> tune;
};

// The fast receiver tuning of the tests (loopback, fake mDNS on that network).
ReceiverTuning test_tuning(std::shared_ptr<discovery::FakeMdnsNetwork> network);

// Makes the process's data protection use a private temporary key (idempotent).
void use_test_protection();

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path downloads() const { return dir_ / "downloads"; }
  boost::asio::io_context& io() { return io_; }

  AppHandle handle;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<RecordingSendTo> send_to = std::make_shared<RecordingSendTo>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingAppControl> control = std::make_shared<RecordingAppControl>();
  std::shared_ptr<discovery::FakeMdnsNetwork> mdns_network() const { return mdns_net_; }

  // Runs a coroutine on a strand of the io_context and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    auto task = wrapped(std::move(a));
    return std::move(*boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future).get());
  }
  void run(boost::asio::awaitable<void> a) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future).get();
  }

  // ---- A session on the test server ----
  struct Account {
    std::string user_id;
    TestServer::Tokens tokens;  // this device's
  };
  // Seeds the account (when user_id is empty) and this device, and writes "session.json".
  Account sign_in(TestServer& server, const std::string& device_name = "This device", std::string user_id = "",
                  const std::string& email = "me@example.com");
  // Writes "session.json" for these tokens on that server.
  void write_session(const TestServer& server, const TestServer::Tokens& tokens);

  // start_receiver through run(); the result.
  Result<bool> start_receiver();
  void stop_receiver();
  std::shared_ptr<client::CoreClient> current_client();

 private:
  quil::test::TempDir dir_;
  std::shared_ptr<discovery::FakeMdnsNetwork> mdns_net_ = std::make_shared<discovery::FakeMdnsNetwork>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Another device of a test account with its own keys, API client and CoreClient on 127.0.0.1
// (no mDNS), to send to a TestApp or receive from it.
struct PeerDevice {
  std::shared_ptr<crypto::DeviceIdentity> identity;
  TestServer::Tokens tokens;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<client::CoreClient> client;
  std::filesystem::path downloads;
};
// Seeds the device on the server and starts its client on the TestApp's io_context.
PeerDevice start_peer(TestApp& app, TestServer& server, const std::string& user_id, const std::string& name,
                      const std::filesystem::path& downloads);

// Seeds a device with real keys (so that files can be sealed for it) that runs nothing.
TestServer::Tokens add_quiet_device(TestServer& server, const std::string& user_id, const std::string& name);

// Polls until pred() holds or the time is up; gives pred().
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quil::desktop::test
