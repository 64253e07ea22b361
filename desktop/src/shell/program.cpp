#include "shell/program.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/router.hpp"
#include "host/context.hpp"
#include "host/events.hpp"
#include "host/ui_assets.hpp"
#include "sendto/autostart.hpp"
#include "sendto/opener.hpp"
#include "sendto/send_to.hpp"
#include "shell/gtk_facilities.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/logging.hpp"
#include "shell/main_window.hpp"
#include "shell/notifier.hpp"
#include "shell/runtime.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "state/app_state.hpp"
#include "state/launch.hpp"
#include "state/receiver.hpp"
#include "update/check.hpp"
#include "update/pending_update.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"
#include "webkit/web_view.hpp"

namespace quil::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quillbarrow::shell";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFailureStatus = 101;

[[noreturn]] void fail_start(const std::string& what) {
  log::error(kTarget, "error while running Quillbarrow", {{"error", what}});
  std::fprintf(stderr, "error while running Quillbarrow: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(kFailureStatus);
}

// Builds the context on a thread of its own with an 8 MiB stack; the main thread waits.
ApplicationContext build_context_on_big_stack() {
  struct Job {
    std::optional<ApplicationContext> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                       auto* j = static_cast<Job*>(p);
                       pthread_setname_np(pthread_self(), "quil-context");
                       try {
                         j->context = build_context(embedded_ui_assets());
                       } catch (const std::exception& e) {
                         j->failure = e.what();
                       } catch (...) {
                         j->failure = "unknown failure";
                       }
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::_Exit(kFailureStatus);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "thread 'quil-context' panicked: %s\n", job.failure.c_str());
    std::fprintf(stderr, "the generated context panicked during creation\n");
    std::_Exit(kFailureStatus);
  }
  return std::move(*job.context);
}

std::string icon_svg(const ApplicationContext& ctx) {
  auto answer = resolve_asset(*ctx.assets, "/icon.svg");
  if (!answer.asset) return {};
  return std::string(answer.asset->bytes.begin(), answer.asset->bytes.end());
}

void set_window_icon(GtkWindow* window, std::string_view svg) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return;
  gdk_pixbuf_loader_set_size(loader, 128, 128);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

MainWindowSpec window_spec(const ApplicationContext& ctx) {
  MainWindowSpec spec;
  if (const WindowConfig* w = ctx.window(kMainWindowLabel)) {
    spec.title = w->title;
    spec.width = w->width;
    spec.height = w->height;
    spec.min_width = w->min_width;
    spec.min_height = w->min_height;
    spec.centered = w->centered;
  }
  if (const char* at = std::getenv("QUIL_WINDOW_POSITION")) spec.position = parse_window_position(at);
  return spec;
}

// The asynchronous runtime: its threads run from before the window to after it.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < kRuntimeThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // File work still on the pool hands its result to this context: it ends first.
    wait_for_blocking_work();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The periodic update check: runs for the life of the process, first check at once.
void start_update_check(const AppHandle& app) {
  auto loop = update::update_check_loop(app);
  boost::asio::co_spawn(app.executor, std::move(loop), boost::asio::detached);
}

// The router as the page sees it: the one set-up builds, reached through this forwarder so
// the page can start loading before set-up. A call before set-up (none comes: the GTK loop
// delivers the page's calls after set-up returned) is refused, never lost silently.
class LateRouter final : public CommandDispatcher {
 public:
  void set(std::shared_ptr<CommandDispatcher> router) {
    std::lock_guard lock(mu_);
    router_ = std::move(router);
  }
  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override {
    std::shared_ptr<CommandDispatcher> r;
    {
      std::lock_guard lock(mu_);
      r = router_;
    }
    if (!r) {
      respond(false, "\"the program is still starting\"");
      return;
    }
    r->dispatch(std::move(name), std::move(payload), std::move(respond));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<CommandDispatcher> router_;
};

std::string working_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int run_program(int argc, char** argv) {
  // 1. Logging.
  init_logging();
  log::info(kTarget, "logging ready");

  // 2. The command line (no Share sheet here: nothing to hand off).
  std::vector<std::string> args(argv, argv + argc);
  CommandLine command_line = parse_command_line(args);
  log::info(kTarget, "command line parsed");

  // 3. The single instance comes first, before GTK, so a second start costs only the hand-over.
  SingleInstance instance;
  auto role = instance.claim(args, working_directory());
  if (!role.ok()) fail_start(role.error().display());
  if (*role == SingleInstance::Role::Forwarded) {
    log::info(kTarget, "forwarded to the running copy");
    return 0;
  }
  log::info(kTarget, "single instance claimed");

  // 4. The facilities that need no window: start with the session, notifications, updates.
  auto autostart = std::make_shared<sendto::XdgAutostart>();
  auto notifier = std::make_shared<LibnotifyNotifier>();
  auto pending_update = std::make_shared<PendingUpdate>();
  // An update that installs itself lets its successor become the running copy.
  pending_update->settings.release_instance = [&instance] { instance.release(); };
  log::info(kTarget, "facilities ready");

  // 5. The context, on its own 8 MiB thread.
  ApplicationContext context = build_context_on_big_stack();
  log::info(kTarget, "context built");

  // 6. Runtime, GTK, the hidden window, set-up, the loop.
  Runtime runtime;
  log::info(kTarget, "runtime started");
  g_set_prgname("fr.vemo.quillbarrow");
  g_set_application_name("Quillbarrow");
  if (!gtk_init_check(&argc, &argv)) fail_start("cannot open the display");
  log::info(kTarget, "display open");

  GtkWindow* window = create_main_window(window_spec(context));
  std::string svg = icon_svg(context);
  if (svg.empty()) fail_start("bundle icon");
  set_window_icon(window, svg);
  log::info(kTarget, "window created");

  auto control = std::make_shared<GtkAppControl>();
  auto events = std::make_shared<EventHub>();
  AppHandle app;
  app.executor = runtime.executor();
  app.events = events;
  app.notifier = notifier;
  app.clipboard = std::make_shared<GtkClipboardText>();
  app.window = std::make_shared<GtkMainWindow>(window);
  app.send_to = std::make_shared<sendto::LinuxSendTo>();
  app.autostart = autostart;
  app.dialogs = std::make_shared<GtkFileDialogs>(window);
  app.opener = std::make_shared<sendto::GioOpener>();
  app.control = control;

  // The page starts loading with the window, as set-up runs; its calls are delivered by the
  // GTK loop, which runs only once set-up has returned and the router is in place.
  auto router = std::make_shared<LateRouter>();
  webkit::WebViewOptions view_options;
  view_options.router = router;
  view_options.events = events;
  view_options.notifier = notifier;
  view_options.assets = context.assets;
  view_options.info = AppInfo{context.product_name, context.version, context.identifier};
  auto view = webkit::WebView::create(window, std::move(view_options));
  if (!view) fail_start("cannot create the web view");
  log::info(kTarget, "page loading");

  // Set-up.
  auto state = load_app_state();
  if (!state.ok()) fail_start(state.error().display());
  app.state = std::move(*state);
  app.pending_update = pending_update;
  log::info(kTarget, "state loaded");

  start_update_check(app);
  log::info(kTarget, "update check started");

  auto tray = Tray::create({[window = app.window] { window->show(); }, [control] { control->exit(0); }}, svg);
  if (!tray.ok()) fail_start(tray.error().display());
  log::info(kTarget, "tray created");

  router->set(std::make_shared<commands::CommandRouter>(app));

  start_launch_task(app, std::move(command_line));
  log::info(kTarget, "launch task started");

  // Second starts: parsed and carried out by the state layer, from the GTK thread.
  instance.start_listening([app](std::vector<std::string> forwarded, std::string cwd) {
    on_gtk([app, forwarded = std::move(forwarded), cwd = std::move(cwd)]() mutable {
      log::info(kTarget, "second start received");
      on_second_instance(app, std::move(forwarded), std::filesystem::path(cwd));
    });
  });
  log::info(kTarget, "running");

  gtk_main();

  // The end: nobody can reach this copy any more, the page goes, then the runtime.
  log::info(kTarget, "main loop ended");
  instance.release();
  tray->reset();
  view.reset();
  gtk_widget_destroy(GTK_WIDGET(window));
  {
    auto stopped = boost::asio::co_spawn(app.executor, close_receiver(app), boost::asio::use_future);
    stopped.wait_for(std::chrono::seconds(3));
  }
  notifier->flush();
  runtime.stop();
  log::info(kTarget, "runtime stopped");
  int code = control->exit_code();
  log::info(kTarget, "exit", {{"status", std::to_string(code)}});
  return code;
}

}  // namespace quil::desktop::shell
