// quil_devhost: the development host. The program's page in a browser (for Playwright), with
// the real asset resolver, access table, bridge, command router, AppState and core client,
// and recording stand-ins for the desktop facilities (notifications, dialogs, clipboard,
// window, "Send to", autostart, opener).
//
//   quil_devhost --secret S --data-dir D --download-dir D2
//                [--port 0] [--server URL] [--page app|fixture]
//
//   --secret S        required on every request (header X-Quil-Secret, cookie quil_secret,
//                     or query secret=S); 16 or more of A-Z a-z 0-9 - _
//   --data-dir D      the state's data folder ("identity.json", "settings.json",
//                     "session.json"; its data-protection key lives below it, never the user's)
//   --download-dir D2 the default download folder
//   --port N          127.0.0.1 port (0: the system picks; the default)
//   --server URL      the server the page is expected to sign in to (logged only)
//   --page app|fixture  the program's front end (default) or the host tests' fixture page
//
// Prints its base address ("http://127.0.0.1:PORT/") as the first line on stdout, then serves
// until SIGTERM or SIGINT (exit 0). Logs go to stderr. Routes: see devhost_server.hpp, and the
// test controls below (all need the secret):
//   POST /__quil/test/emit         {"event": E, "payload": P} emitted through the app's event
//                                  emitter; {"event": E, "count": N} emits 0..N-1 from the
//                                  asynchronous runtime
//   POST /__quil/test/dialog       {"files": [...]} | {"folder": "..."} | {"cancel": true}: queues
//                                  an answer; file and folder dialogs take them from one queue
//                                  in order (nothing queued, or the other kind: cancelled)
//   POST /__quil/test/second-start {"args": [...], "cwd": "..."}: a second start with these
//                                  arguments (without the program path) and working folder
//   POST /__quil/test/fail-next    {"facility": "autostart", "error": "..."}: the next change of
//                                  start with the session is refused with this text
//   GET  /__quil/test/facilities   what the stand-ins recorded, as JSON
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "commands/router.hpp"
#include "crypto/protect.hpp"
#include "devhost/devhost_server.hpp"
#include "fixture_assets.hpp"
#include "host/context.hpp"
#include "host/ui_assets.hpp"
#include "state/app_state.hpp"
#include "state/launch.hpp"
#include "state/receiver.hpp"
#include "util/log.hpp"
#include "support/fakes.hpp"

namespace asio = boost::asio;
using namespace quil;
using namespace quil::desktop;
using Json = nlohmann::json;

namespace {

struct Args {
  std::uint16_t port = 0;
  std::string secret, server, page = "app";
  std::filesystem::path data_dir, download_dir;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "quil_devhost: " << why
            << "\nusage: quil_devhost --secret S --data-dir D --download-dir D2 [--port N] [--server URL] "
               "[--page app|fixture]\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage("missing value for " + k);
    std::string v = argv[++i];
    if (k == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) usage("bad port");
      a.port = static_cast<std::uint16_t>(p);
    } else if (k == "--secret") {
      a.secret = v;
    } else if (k == "--server") {
      a.server = v;
    } else if (k == "--data-dir") {
      a.data_dir = v;
    } else if (k == "--download-dir") {
      a.download_dir = v;
    } else if (k == "--page") {
      a.page = v;
    } else {
      usage("unknown option " + k);
    }
  }
  if (a.secret.size() < 16) usage("--secret needs 16 or more characters");
  for (char c : a.secret)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') usage("--secret: A-Z a-z 0-9 - _ only");
  if (a.data_dir.empty() || a.download_dir.empty()) usage("--data-dir and --download-dir are required");
  if (a.page != "app" && a.page != "fixture") usage("--page is app or fixture");
  return a;
}

// The data protection of stored secrets uses a key below the data folder, never the user's.
void use_private_protection(const std::filesystem::path& data_dir) {
  auto dir = std::filesystem::absolute(data_dir).parent_path() / (data_dir.filename().string() + "-protection");
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  auto machine_id = dir / "machine-id";
  if (!std::filesystem::exists(machine_id)) {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::ofstream(machine_id) << hex << "\n";
  }
  crypto::set_protection_location_override(crypto::ProtectionLocation{dir / "data-protection.key", machine_id});
}

Json paths_json(const std::vector<std::filesystem::path>& v) {
  Json a = Json::array();
  for (const auto& p : v) a.push_back(p.string());
  return a;
}

struct Facilities {
  std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<test::FakeWindow> window = std::make_shared<test::FakeWindow>(false);
  std::shared_ptr<test::RecordingSendTo> send_to = std::make_shared<test::RecordingSendTo>();
  std::shared_ptr<test::FakeAutostart> autostart = std::make_shared<test::FakeAutostart>();
  std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  std::shared_ptr<test::RecordingAppControl> control = std::make_shared<test::RecordingAppControl>();

  Json report() const {
    Json n = Json::array();
    for (const auto& x : notifier->notifications()) n.push_back({{"title", x.title}, {"body", x.body}});
    Json send_to_lists = Json::array();
    for (const auto& list : send_to->refreshes()) {
      Json names = Json::array();
      for (const auto& d : list) names.push_back(d.name);
      send_to_lists.push_back(names);
    }
    return {{"notifications", n},
            {"opened", opener->opened()},
            {"revealed", paths_json(opener->revealed())},
            {"clipboard", clipboard->writes()},
            {"autostart", {{"enabled", autostart->is_enabled()}, {"calls", autostart->set_calls()}}},
            {"windowShows", window->show_count()},
            {"sendTo", {{"refreshes", send_to_lists}, {"removals", send_to->remove_count()}}},
            {"dialogs", {{"files", dialogs->files_asked()}, {"folders", dialogs->folders_asked()}}},
            {"exits", control->exit_codes()}};
  }
};

devhost::ControlAnswer bad(const std::string& why) { return {400, Json(why).dump()}; }

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  if (sodium_init() < 0) return 1;
  quil::log::init_from_env();
  use_private_protection(args.data_dir);

  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;

  AppStateConfig config;
  config.places.data_dir = args.data_dir;
  config.places.default_download_dir = args.download_dir;
  config.tuning.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.tuning.lan_timeout = std::chrono::seconds(1);
  config.tuning.mdns_enabled = false;  // never on the real network
  auto loaded = load_app_state(std::move(config));
  if (!loaded.ok()) {
    std::cerr << "quil_devhost: could not load the state: " << loaded.error().display() << "\n";
    return 1;
  }

  Facilities f;
  auto hub = std::make_shared<EventHub>();
  AppHandle handle;
  handle.state = std::move(loaded).value();
  handle.executor = runtime.get_executor();
  handle.events = hub;
  handle.notifier = f.notifier;
  handle.clipboard = f.clipboard;
  handle.window = f.window;
  handle.send_to = f.send_to;
  handle.autostart = f.autostart;
  handle.dialogs = f.dialogs;
  handle.opener = f.opener;
  handle.control = f.control;

  auto router = std::make_shared<commands::CommandRouter>(handle);
  auto bridge = std::make_shared<Bridge>(router, hub, AccessTable::standard(),
                                         AppInfo{std::string(kProductName), std::string(kAppVersion),
                                                 std::string(kAppIdentifier)});

  devhost::Controls controls = [&](const std::string& name, const std::string& method,
                                   const std::string& body) -> devhost::ControlAnswer {
    if (name == "facilities") {
      if (method != "GET") return {405, "\"GET only\""};
      return {200, f.report().dump()};
    }
    if (method != "POST") return {405, "\"POST only\""};
    Json b = Json::parse(body, nullptr, false);
    if (b.is_discarded() || !b.is_object()) return bad("the body must be a JSON object");
    if (name == "emit") {
      if (!b.contains("event") || !b["event"].is_string() || !EventHub::valid_event_name(b["event"].get<std::string>()))
        return bad("event: a valid event name");
      std::string event = b["event"];
      if (b.contains("count")) {
        if (!b["count"].is_number_unsigned()) return bad("count: an unsigned integer");
        auto count = b["count"].get<std::uint64_t>();
        asio::post(runtime, [hub, event, count] {
          for (std::uint64_t i = 0; i < count; ++i) hub->emit(event, std::to_string(i));
        });
        return {};
      }
      hub->emit(event, b.value("payload", Json()).dump());
      return {};
    }
    if (name == "dialog") {
      if (b.contains("files")) {
        if (!b["files"].is_array()) return bad("files: a list of paths");
        std::vector<std::filesystem::path> files;
        for (const auto& x : b["files"]) {
          if (!x.is_string()) return bad("files: a list of paths");
          files.emplace_back(x.get<std::string>());
        }
        f.dialogs->queue_files(std::move(files));
      } else if (b.contains("folder")) {
        if (!b["folder"].is_string()) return bad("folder: a path");
        f.dialogs->queue_folder(std::filesystem::path(b["folder"].get<std::string>()));
      } else if (b.value("cancel", false)) {
        f.dialogs->queue_cancel();
      } else {
        return bad("files, folder or cancel");
      }
      return {};
    }
    if (name == "second-start") {
      if (!b.contains("args") || !b["args"].is_array()) return bad("args: a list of texts");
      std::vector<std::string> argv2{"quillbarrow"};
      for (const auto& x : b["args"]) {
        if (!x.is_string()) return bad("args: a list of texts");
        argv2.push_back(x.get<std::string>());
      }
      std::filesystem::path cwd = b.value("cwd", std::filesystem::current_path().string());
      on_second_instance(handle, std::move(argv2), cwd);
      return {};
    }
    if (name == "fail-next") {
      if (b.value("facility", std::string()) != "autostart" || !b.contains("error") || !b["error"].is_string())
        return bad("facility \"autostart\" and error: a text");
      f.autostart->fail_next(
          CoreError::io(std::make_error_code(std::errc::permission_denied), b["error"].get<std::string>()));
      return {};
    }
    return {404, "\"no such control\""};
  };

  devhost::DevHostOptions options;
  options.port = args.port;
  options.secret = args.secret;
  options.assets = args.page == "fixture" ? &fixture_ui_assets() : &embedded_ui_assets();
  options.bridge = bridge;
  options.controls = controls;
  std::unique_ptr<devhost::DevHostServer> server;
  try {
    server = std::make_unique<devhost::DevHostServer>(std::move(options));
  } catch (const std::exception& e) {
    std::cerr << "quil_devhost: cannot listen on 127.0.0.1:" << args.port << ": " << e.what() << "\n";
    return 1;
  }

  for (int i = 0; i < 3; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  if (!args.server.empty()) quil::log::info("quillbarrow::devhost", "expecting the server", {{"server", args.server}});
  // The first start of the program: the receiver when a session is stored, the window.
  start_launch_task(handle, CommandLine{}, std::nullopt);

  std::cout << server->base_url() << std::endl;

  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_ctx.run();

  server->stop();
  auto stopping = close_receiver(handle);
  auto done = asio::co_spawn(runtime, std::move(stopping), asio::use_future);
  done.wait_for(std::chrono::seconds(5));
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  return 0;
}
