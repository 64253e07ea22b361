/*
 * Gives desktop tests a whole application inside the test process, and other devices for it to
 * talk to. The TestApp constructor loads a state from a temporary folder, ties it and the fakes
 * into one handle, then starts the threads that serve io_. sign_in registers the state's public
 * keys with the test server and stores the matching session, so it comes before start_receiver.
 * Asynchronous calls go through run(), which blocks the calling thread until the io_ threads have
 * finished the coroutine.
 */
#include "support/test_app.hpp"

#include <ctime>
#include <fstream>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "crypto/protect.hpp"
#include "crypto/session_store.hpp"
#include "util/blocking_pool.hpp"

namespace quil::desktop::test {

namespace asio = boost::asio;

ReceiverTuning test_tuning(std::shared_ptr<discovery::FakeMdnsNetwork> network) {
  ReceiverTuning t;
  // Port 0 lets the system pick a free port, so several receivers can share the loopback address.
  t.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  t.lan_timeout = std::chrono::seconds(1);
  t.mdns_enabled = true;
  t.engine.approval_timeout = std::chrono::seconds(10);
  // The lambda holds the network by shared_ptr, so it lives as long as any copy of this tuning.
  // Each call makes a new FakeMdns on that same network, which lets applications given one network
  // find each other.
  t.engine.start_mdns = [network]() -> Result<std::shared_ptr<discovery::MdnsService>> {
    return std::shared_ptr<discovery::MdnsService>(std::make_shared<discovery::FakeMdns>(
        network, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));
  };
  t.live_session.ping_period = std::chrono::seconds(10);
  t.live_session.poll_period = std::chrono::seconds(10);
  t.live_session.first_backoff = std::chrono::milliseconds(50);
  t.live_session.max_backoff = std::chrono::milliseconds(400);
  t.live_session.handshake_timeout = std::chrono::seconds(2);
  t.live_session.transfers.download.first_retry_wait = std::chrono::milliseconds(5);
  t.start_retry_first = std::chrono::milliseconds(50);
  t.start_retry_max = std::chrono::milliseconds(400);
  return t;
}

void use_test_protection() {
  // Concurrent first callers wait here until the override is set; if the lambda throws, the next
  // caller runs it again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives until the process ends.
    static quil::test::TempDir protection;
    const auto machine_id = protection.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    crypto::set_protection_location_override(
        crypto::ProtectionLocation{protection / "quillbarrow" / "data-protection.key", machine_id});
  });
}

// Protection and settings.json must be in place before load_app_state. The threads start last:
// ~TestApp does not run when the constructor throws, and destroying a joinable std::thread would
// terminate the process.
TestApp::TestApp(TestAppOptions options) : work_(io_.get_executor()) {
  use_test_protection();
  window = std::make_shared<FakeWindow>(options.window_visible);
  if (options.settings_file) dir_.write("data/settings.json", *options.settings_file);

  AppStateConfig config;
  config.places.data_dir = data_dir();
  config.places.default_download_dir = options.default_download_dir.value_or(downloads());
  config.tuning = test_tuning(mdns_net_);
  // Runs after the defaults so that it can override them, and before config is moved away.
  if (options.tune) options.tune(config.tuning);
  auto loaded = load_app_state(std::move(config));
  if (!loaded.ok()) throw std::runtime_error("load_app_state failed: " + loaded.error().display());
  state = std::move(loaded).value();

  handle.state = state;
  handle.executor = io_.get_executor();
  handle.events = events;
  handle.notifier = notifier;
  handle.clipboard = clipboard;
  handle.window = window;
  handle.send_to = send_to;
  handle.autostart = autostart;
  handle.dialogs = dialogs;
  handle.opener = opener;
  handle.control = control;

  // With threads at 0 nothing would serve io_, and run() would wait forever, in the destructor
  // too.
  for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestApp::~TestApp() {
  // Closing comes before the stop because run() waits on a future that the io_ threads complete.
  // An exception is swallowed, as one leaving a destructor would terminate the process.
  try {
    run(desktop::close_receiver(handle));
  } catch (...) {
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // File work the receiver's loops left on the pool still hands its result to this context
  // (or is still queued there): it ends before the context goes.
  wait_for_blocking_work();
}

TestApp::Account TestApp::sign_in(TestServer& server, const std::string& device_name, std::string user_id,
                                  const std::string& email) {
  // The email is used only here; with a user_id given, the device joins that existing account.
  if (user_id.empty()) user_id = server.add_account(email, "pw", "Me");
  TestServer::DeviceSeed seed;
  seed.user_id = user_id;
  seed.name = device_name;
  seed.platform = "linux";
  seed.sign_public_key = state->identity()->sign_public_key_text();
  seed.enc_public_key = state->identity()->enc_public_key_text();
  Account a{user_id, server.add_device(seed)};
  write_session(server, a.tokens);
  return a;
}

void TestApp::write_session(const TestServer& server, const TestServer::Tokens& t) {
  Session s;
  s.server_url = server.url();
  s.user_id = t.user_id;
  s.device_id = t.device_id;
  s.access_token = t.access_token;
  s.refresh_token = t.refresh_token;
  // Turns a lifetime into an absolute time in seconds: at 1000 with expires_in 900, the session
  // expires at 1900.
  s.access_expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + t.expires_in;
  auto saved = crypto::save_session(state->session_path(), s);
  if (!saved.ok()) throw std::runtime_error("save_session failed: " + saved.error().display());
}

Result<bool> TestApp::start_receiver() { return run(desktop::start_receiver(handle)); }
void TestApp::stop_receiver() { run(desktop::stop_receiver(handle)); }
std::shared_ptr<client::CoreClient> TestApp::current_client() { return run(state->current_client()); }

PeerDevice start_peer(TestApp& app, TestServer& server, const std::string& user_id, const std::string& name,
                      const std::filesystem::path& downloads) {
  PeerDevice p;
  p.identity = std::make_shared<crypto::DeviceIdentity>(crypto::Secret32::random(), crypto::Secret32::random());
  TestServer::DeviceSeed seed;
  seed.user_id = user_id;
  seed.name = name;
  seed.sign_public_key = p.identity->sign_public_key_text();
  seed.enc_public_key = p.identity->enc_public_key_text();
  p.tokens = server.add_device(seed);
  p.downloads = downloads;
  std::filesystem::create_directories(downloads);
  Session s;
  s.server_url = server.url();
  s.user_id = p.tokens.user_id;
  s.device_id = p.tokens.device_id;
  s.access_token = p.tokens.access_token;
  s.refresh_token = p.tokens.refresh_token;
  s.access_expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + p.tokens.expires_in;
  p.api = api::ApiClient::from_session(std::move(s), std::nullopt);
  client::ClientOptions o;
  o.download_dir = downloads;
  o.lan_timeout = std::chrono::seconds(1);
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.mdns_enabled = false;
  // The peer has no threads of its own: its client is started on the app's, so the app must
  // outlive it.
  auto c = app.run(client::start_client(o, p.api, p.identity));
  if (!c.ok()) throw std::runtime_error("peer start failed: " + c.error().display());
  p.client = std::move(c).value();
  return p;
}

// Only the public keys leave this function; the private halves go with identity on return, so
// nothing can later open what was sealed for this device.
TestServer::Tokens add_quiet_device(TestServer& server, const std::string& user_id, const std::string& name) {
  crypto::DeviceIdentity identity(crypto::Secret32::random(), crypto::Secret32::random());
  TestServer::DeviceSeed seed;
  seed.user_id = user_id;
  seed.name = name;
  seed.sign_public_key = identity.sign_public_key_text();
  seed.enc_public_key = identity.enc_public_key_text();
  return server.add_device(seed);
}

// pred runs on the calling thread and must bear repeated calls. It is tried once more after the
// deadline, so a condition met during the last sleep still counts; a timeout of 0 still gives it
// two tries.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quil::desktop::test
