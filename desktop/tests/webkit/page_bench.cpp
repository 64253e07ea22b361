// scripts/bench page: the program's own page in the real WebKitGTK host (Xvfb), answered by a
// stand-in router that serves a signed-in state, so that only the page and the view are
// measured.
//   webkit_page_bench [--events N] [--idle-seconds S]
//     history_event_frame_ms_*: from the native emit of a "history" event (the progress of an
//       active file) to the page's next frame, with 200 entries in the history, 20 of them
//       1 MiB texts, beside the same with no texts, in turns in one run. The frame is seen
//       by a listener of the same event added after the page's own: it asks for an animation
//       frame and, once that frame is drawn, calls back (a message posted from the frame's
//       callback runs after its rendering); the call's arrival is timed natively.
//     history_event_handled_ms_median: the same listener's immediate call, for the part of
//       that time that is the event's delivery and the page's own handling.
//     history_event_page_frame_ms_*, history_event_parts_ms_*: the same frames on the page's own
//       clock (performance.now(), whole milliseconds): emit to the frame's end without the way
//       back to the host, and its parts (handled, waiting for the animation frame, the frame,
//       back to the host).
//     history_event_drawn_ms_*: emit to the host window's first draw of the view after that
//       frame, the frame on the screen as far as this process sees it.
//     event_one_way_ms_*: an event no page code listens to, from the emit to its arrival in the
//       page across the two clocks, and its round trip on the native clock.
//     page_idle_*_wakeups_per_s: context switches per second of the main thread of this
//       process (the view's main process) and of its web process, idle for S seconds after a sign-in
//       with Enter in the password field, the window focused, beside the same with another
//       window focused.
//   webkit_page_bench --shot message|text --size WxH --out FILE.png
//     a picture of the whole screen (ImageMagick's import): the page signed in at that size
//     with the native message box of "Se déconnecter", or with the "Envoyer un texte" sheet
//     filled from the clipboard (owned by clipboard_owner, given as --clipboard-owner PATH).
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "host/ui_assets.hpp"
#include "state/payloads.hpp"
#include "webkit_fixture.hpp"

using namespace quil::desktop;
using quil::TransferMode;
using namespace quil::desktop::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

HistoryEntry file_entry(int i, TransferStatus status, std::uint64_t bytes) {
  HistoryEntry e;
  e.id = "f" + std::to_string(i);
  e.direction = i % 2 ? TransferDirection::In : TransferDirection::Out;
  e.name = "rapport-" + std::to_string(i) + ".pdf";
  e.device_name = "Portable de Bob";
  e.size = 1'000'000'000;
  e.bytes = bytes;
  e.status = status;
  e.mode = TransferMode::Direct;
  return e;
}

// The state get_state answers: signed in or not, 200 entries, `texts` of them 1 MiB texts.
std::string snapshot_json(bool logged_in, int texts) {
  StateSnapshot s;
  s.logged_in = logged_in;
  s.server_url = "https://quil.example";
  s.device_id = "d-self";
  s.settings.download_dir = "/home/alice/Téléchargements/Quillbarrow";
  s.version = "0.3.0";
  s.default_device_name = "PC d'Alice";
  DeviceView self{"d-self", "PC d'Alice", "linux", true, true, std::nullopt, false, std::nullopt, std::nullopt,
                  "PC d'Alice"};
  DeviceView bob{"d-bob", "Portable de Bob", "windows", true, false, std::nullopt, false, std::nullopt,
                 std::nullopt, "Portable de Bob"};
  s.devices = {self, bob};
  if (logged_in) {
    s.history.push_back(file_entry(0, TransferStatus::Active, 0));
    std::string text;
    const std::string words = "Le texte reçu d'un appareil, avec ses mots et ses phrases. ";
    while (text.size() < (1u << 20)) text += words;
    text.resize(1u << 20);
    for (int i = 1; i < 200; ++i) {
      if (i % 10 == 5 && i / 10 < texts) {
        HistoryEntry t;
        t.id = "t" + std::to_string(i);
        t.direction = TransferDirection::In;
        t.name = "Texte";
        t.device_name = "Portable de Bob";
        t.size = text.size();
        t.bytes = text.size();
        t.status = TransferStatus::Done;
        t.mode = TransferMode::Relay;
        t.text = text;
        s.history.push_back(std::move(t));
      } else {
        s.history.push_back(file_entry(i, TransferStatus::Done, 1'000'000'000));
      }
    }
  }
  auto j = state_snapshot_json(s);
  return j.ok() ? std::move(*j) : std::string("null");
}

class PageRouter : public CommandDispatcher {
 public:
  explicit PageRouter(int texts, bool logged_in) : texts_(texts), logged_in_(logged_in) {}
  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override {
    if (name == "bench_frame" || name == "bench_reach") {
      std::lock_guard l(mu_);
      (name == "bench_frame" ? frames_ : reaches_).push_back(Clock::now());
      if (name == "bench_frame") page_times_.push_back(page_times(payload));
      return respond(true, "null");
    }
    if (name == "get_state") return respond(true, snapshot_json(logged_in_, texts_));
    if (name == "login") {
      logged_in_ = true;
      return respond(true, "null");
    }
    if (name == "refresh_devices") return respond(true, "[]");
    respond(true, "null");
  }
  std::vector<Clock::time_point> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::vector<Clock::time_point> reaches() {
    std::lock_guard l(mu_);
    return reaches_;
  }
  std::vector<std::array<double, 3>> page_stamps() {
    std::lock_guard l(mu_);
    return page_times_;
  }

 private:
  int texts_;
  bool logged_in_;
  std::mutex mu_;
  std::vector<Clock::time_point> frames_, reaches_;
  std::vector<std::array<double, 3>> page_times_;

  // The page's own clock readings, {"t":[arrival,animation frame,after the frame]}, in ms since
  // the Unix epoch.
  static std::array<double, 3> page_times(const InvokePayload& payload) {
    std::array<double, 3> t{};
    const auto* body = std::get_if<std::string>(&payload.body);
    if (!body) return t;
    const char* p = std::strchr(body->c_str(), '[');
    for (double& v : t) {
      if (!p) break;
      char* end = nullptr;
      v = std::strtod(p + 1, &end);
      p = std::strchr(end, ',');
    }
    return t;
  }
};

// The page's result texts come back as the JSON of a JSON text.
bool truthy(const ScriptResult& r) { return r.ok && (r.text == "\"true\"" || r.text == "true"); }

// The page of the program in a window of its own, as the program shows it.
struct PageWindow {
  PageWindow(int texts, bool logged_in, int width, int height) {
    router = std::make_shared<PageRouter>(texts, logged_in);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quillbarrow");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    webkit::WebViewOptions o;
    o.router = router;
    o.events = events;
    o.assets = &embedded_ui_assets();
    view = webkit::WebView::create(GTK_WINDOW(window), o);
    // When the host's window itself draws the view: the frame on the screen, as far as this
    // process can see it.
    g_signal_connect_after(view->widget(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                             static_cast<PageWindow*>(data)->draws.push_back(Clock::now());
                             return FALSE;
                           }),
                           this);
    gtk_widget_show_all(window);
  }
  ~PageWindow() {
    view.reset();
    gtk_widget_destroy(window);
    run_for(50ms);
  }
  ScriptResult eval(const std::string& body) {
    auto r = std::make_shared<ScriptResult>();
    auto done = std::make_shared<bool>(false);
    view->run_script("return JSON.stringify(await (async () => {\n" + body + "\n})());",
                     [r, done](bool ok, std::string text) {
                       r->ok = ok;
                       r->text = std::move(text);
                       *done = true;
                     });
    if (!run_until([done] { return *done; }, 60s)) return {false, "script timed out"};
    return *r;
  }
  bool wait_screen(const char* id) {
    const std::string probe = std::string("return !document.getElementById('") + id + "').hidden;";
    return run_until([&] { return truthy(eval(probe)); }, 60s);
  }

  std::shared_ptr<PageRouter> router;
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
  GtkWidget* window = nullptr;
  std::unique_ptr<webkit::WebView> view;
  std::vector<Clock::time_point> draws;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct FrameTimes {
  std::vector<double> frame, reach;
  // Read on the page's clock against the native emit on the same machine's wall clock: the
  // event's arrival in the page, its animation frame's start, the frame's end (a message posted
  // from the animation frame), and from there to the call's native arrival.
  std::vector<double> page_arrival, page_raf, page_frame, back;
  // An event the page itself does not listen to, timed on the page's clock at its arrival: the
  // one-way delivery alone.
  std::vector<double> ping, ping_round;
  // The first draw of the view by the host's window after the page's frame ended.
  std::vector<double> drawn;
};

double epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

FrameTimes frame_times(int texts, int events) {
  PageWindow page(texts, true, 880, 640);
  FrameTimes out;
  if (!page.wait_screen("app")) {
    std::cerr << "the page did not show the main screen\n";
    return out;
  }
  // The page has drawn its whole list once.
  run_until([&] { return truthy(page.eval("return document.querySelectorAll('#history > li').length >= 200;")); },
            60s);
  run_for(500ms);
  ScriptResult probe = page.eval(
      "await window.__QUIL__.event.listen('history', () => {"
      "  const now = () => performance.timeOrigin + performance.now();"
      "  const arrival = now();"
      "  window.__QUIL__.core.invoke('bench_reach');"
      "  requestAnimationFrame(() => {"
      "    const raf = now();"
      "    const c = new MessageChannel();"
      "    c.port1.onmessage = () => window.__QUIL__.core.invoke('bench_frame', {t: [arrival, raf, now()]});"
      "    c.port2.postMessage(0);"
      "  });"
      "});"
      "await window.__QUIL__.event.listen('bench_ping', () => {"
      "  window.__QUIL__.core.invoke('bench_frame', {t: [performance.timeOrigin + performance.now(), 0, 0]});"
      "}); return true;");
  if (!truthy(probe)) {
    std::cerr << "probe failed: " << probe.text << "\n";
    return out;
  }
  // A page that takes seconds a frame would hold the run for hours: each list has a budget.
  const auto budget_end = Clock::now() + 40s;
  for (int i = 0; i < events && Clock::now() < budget_end; ++i) {
    auto entry = history_entry_json(file_entry(0, TransferStatus::Active, 1'000'000ull * static_cast<unsigned>(i + 1)));
    const std::size_t before = page.router->frames().size();
    const std::size_t reached = page.router->reaches().size();
    const std::size_t stamped = page.router->page_stamps().size();
    const auto wall0 = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    page.events->emit("history", *entry);
    if (!run_until([&] { return page.router->frames().size() > before && page.router->reaches().size() > reached; },
                   120s)) {
      std::cerr << "no frame after event " << i << "\n";
      break;
    }
    out.frame.push_back(std::chrono::duration<double, std::milli>(page.router->frames()[before] - t0).count());
    out.reach.push_back(std::chrono::duration<double, std::milli>(page.router->reaches()[reached] - t0).count());
    const auto stamp = page.router->page_stamps()[stamped];
    const double w0 = epoch_ms(wall0);
    out.page_arrival.push_back(stamp[0] - w0);
    out.page_raf.push_back(stamp[1] - w0);
    out.page_frame.push_back(stamp[2] - w0);
    out.back.push_back(out.frame.back() - (stamp[2] - w0));
    // The page's clock is read in whole milliseconds: a draw up to 1 ms before its frame's end
    // is taken as that frame's.
    const auto frame_end = t0 + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double, std::milli>(stamp[2] - w0 - 1.0));
    run_until([&] { return !page.draws.empty() && page.draws.back() >= frame_end; }, 1s);
    auto d = std::lower_bound(page.draws.begin(), page.draws.end(), frame_end);
    if (d != page.draws.end()) out.drawn.push_back(std::chrono::duration<double, std::milli>(*d - t0).count());
    run_for(60ms);
  }
  for (int i = 0; i < events; ++i) {
    const std::size_t before = page.router->frames().size();
    const auto wall0 = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    page.events->emit("bench_ping", "null");
    if (!run_until([&] { return page.router->frames().size() > before; }, 10s)) break;
    out.ping.push_back(page.router->page_stamps()[before][0] - epoch_ms(wall0));
    out.ping_round.push_back(std::chrono::duration<double, std::milli>(page.router->frames()[before] - t0).count());
    run_for(20ms);
  }
  return out;
}


// How often a process's main thread (the one that runs its event loop and draws) was woken:
// its voluntary and involuntary context switches.
std::uint64_t switches(pid_t pid) {
  std::uint64_t total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  return total;
}

// The web process this process started.
pid_t web_process() {
  GDir* d = g_dir_open("/proc", 0, nullptr);
  pid_t found = 0;
  while (const char* name = d ? g_dir_read_name(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = all.substr(open + 1, close - open - 1);
    std::istringstream rest(all.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.starts_with("WebKitWebProces")) found = pid;
  }
  if (d) g_dir_close(d);
  return found;
}

// Idle for `seconds` with nothing of ours waking the loop but the one timer that ends it.
std::pair<double, double> idle_rates(pid_t web, int seconds) {
  const std::uint64_t m0 = switches(getpid()), w0 = switches(web);
  const auto t0 = Clock::now();
  g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(switches(getpid()) - m0) / s, static_cast<double>(switches(web) - w0) / s};
}

bool run_quiet(const std::vector<std::string>& args) {
  std::vector<const gchar*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gint status = 0;
  return g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

// Signs in from the sign-in screen with Enter in the password field, as a user would.
bool sign_in_with_enter(PageWindow& page) {
  if (!page.wait_screen("auth")) return false;
  gtk_window_present(GTK_WINDOW(page.window));
  run_until([&] { return gtk_window_is_active(GTK_WINDOW(page.window)); }, 5s);
  page.eval(
      "const f = document.getElementById('auth-form').elements;"
      "f.server.value = 'https://quil.example'; f.email.value = 'alice@example.com';"
      "f.password.value = 'correct horse'; f.password.focus(); return true;");
  run_for(200ms);
  if (!run_quiet({"xdotool", "key", "--clearmodifiers", "Return"})) return false;
  return page.wait_screen("app");
}

int idle_bench(int seconds) {
  PageWindow page(0, false, 880, 640);
  if (!sign_in_with_enter(page)) {
    std::cerr << "could not sign in with Enter\n";
    return 1;
  }
  run_for(2s);  // the sign-in's own work settles
  pid_t web = web_process();
  if (!web) {
    std::cerr << "no web process found\n";
    return 1;
  }
  const bool focused = gtk_window_is_active(GTK_WINDOW(page.window));
  // Where the keyboard focus went, for whoever reads why the figure is what it is.
  std::cerr << "focus after the sign-in: "
            << page.eval("const e = document.activeElement;"
                         "return e ? e.tagName + '#' + e.id + ' shown=' + (e.getClientRects().length > 0) : 'none';")
                   .text
            << "\n";
  auto [main_focused, web_focused] = idle_rates(web, seconds);


  // The same page with another window focused.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show_all(other);
  gtk_window_present(GTK_WINDOW(other));
  run_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }, 5s);
  run_for(2s);
  auto [main_unfocused, web_unfocused] = idle_rates(web, seconds);
  gtk_widget_destroy(other);

  if (!focused) std::cerr << "warning: the page's window did not get the focus\n";
  std::printf("page_idle_focused_wakeups_per_s: %.1f /s (main process; target < 1)\n", main_focused);
  std::printf("page_idle_focused_web_wakeups_per_s: %.1f /s (web process)\n", web_focused);
  std::printf("page_idle_unfocused_wakeups_per_s: %.1f /s (main process, another window focused)\n", main_unfocused);
  std::printf("page_idle_unfocused_web_wakeups_per_s: %.1f /s (web process, another window focused)\n",
              web_unfocused);
  return 0;
}

int shot(const std::string& what, int width, int height, const std::string& out, const std::string& owner) {
  PageWindow page(3, true, width, height);
  gtk_window_move(GTK_WINDOW(page.window), 20, 20);
  if (!page.wait_screen("app")) return 1;
  gtk_window_present(GTK_WINDOW(page.window));
  run_for(800ms);
  GPid owner_pid = 0;
  if (what == "message") {
    page.eval("setTimeout(() => document.getElementById('logout').click(), 50); return true;");
    bool shown = run_until(
        [] {
          GList* all = gtk_window_list_toplevels();
          bool any = false;
          for (GList* l = all; l; l = l->next) any = any || (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
          g_list_free(all);
          return any;
        },
        10s);
    if (!shown) return 1;
  } else {
    const gchar* argv[] = {owner.c_str(), "https://exemple.fr/compte-rendu — à relire avant jeudi", nullptr};
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &owner_pid, nullptr))
      return 1;
    run_for(1500ms);
    page.eval("document.getElementById('send-text').click(); return true;");
    if (!run_until([&] { return truthy(page.eval("const a = document.querySelector('#sheet-body textarea');"
                                                 "return !!a && a.value !== '';")); },
                   10s))
      return 1;
  }
  run_for(800ms);
  bool ok = run_quiet({"import", "-window", "root", out});
  if (owner_pid) {
    kill(owner_pid, SIGTERM);
    g_spawn_close_pid(owner_pid);
  }
  // Leave the message box answered so the page ends cleanly.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  g_list_free(all);
  run_for(200ms);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 60, idle_seconds = 5, width = 880, height = 640;
  std::string shot_kind, out, owner;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--events") events = std::atoi(argv[++i]);
    else if (a == "--idle-seconds") idle_seconds = std::atoi(argv[++i]);
    else if (a == "--shot") shot_kind = argv[++i];
    else if (a == "--out") out = argv[++i];
    else if (a == "--clipboard-owner") owner = argv[++i];
    else if (a == "--size") std::sscanf(argv[++i], "%dx%d", &width, &height);
  }
  if (!init_gtk()) {
    std::cerr << "no display\n";
    return 1;
  }
  if (!shot_kind.empty()) return shot(shot_kind, width, height, out, owner);

  // Both lists in turns, so that a burst of other work on the machine falls on both.
  std::vector<double> texts, plain, texts_reach, plain_reach;
  FrameTimes tp, pp;  // the page-clock parts, with texts and without
  auto add = [](std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); };
  for (int round = 0; round < 2; ++round) {
    auto p = frame_times(0, events / 2);
    auto t = frame_times(20, events / 2);
    plain.insert(plain.end(), p.frame.begin(), p.frame.end());
    texts.insert(texts.end(), t.frame.begin(), t.frame.end());
    plain_reach.insert(plain_reach.end(), p.reach.begin(), p.reach.end());
    texts_reach.insert(texts_reach.end(), t.reach.begin(), t.reach.end());
    for (auto [to, from] : {std::pair{&tp, &t}, std::pair{&pp, &p}}) {
      add(to->page_arrival, from->page_arrival);
      add(to->page_raf, from->page_raf);
      add(to->page_frame, from->page_frame);
      add(to->back, from->back);
      add(to->ping, from->ping);
      add(to->ping_round, from->ping_round);
      add(to->drawn, from->drawn);
    }
  }
  if (texts.empty() || plain.empty()) return 1;
  const double t50 = quantile(texts, 0.5), t95 = quantile(texts, 0.95);
  const double p50 = quantile(plain, 0.5), p95 = quantile(plain, 0.95);
  std::printf("history_event_frame_ms_median: %.1f ms (200 entries, 20 of them 1 MiB texts)\n", t50);
  std::printf("history_event_frame_ms_p95: %.1f ms (target <= 16)\n", t95);
  std::printf("history_event_frame_ms_no_texts_median: %.1f ms (200 entries, no texts)\n", p50);
  std::printf("history_event_frame_ms_no_texts_p95: %.1f ms\n", p95);
  std::printf("history_event_handled_ms_median: %.1f ms (the event handled, no frame: %.1f ms without texts)\n",
              quantile(texts_reach, 0.5), quantile(plain_reach, 0.5));
  // The same frames on the page's own clock (whole milliseconds or finer, as WebKit gives them).
  auto parts = [](const char* name, const FrameTimes& f) {
    std::vector<double> raf_wait, render;
    for (std::size_t i = 0; i < f.page_raf.size(); ++i) {
      raf_wait.push_back(f.page_raf[i] - f.page_arrival[i]);
      render.push_back(f.page_frame[i] - f.page_raf[i]);
    }
    std::printf("history_event_page_frame_ms%s_median: %.1f ms (emit to the frame's end, page clock)\n", name,
                quantile(f.page_frame, 0.5));
    std::printf("history_event_page_frame_ms%s_p95: %.1f ms\n", name, quantile(f.page_frame, 0.95));
    std::printf("history_event_parts_ms%s_median: handled %.1f, waiting for the animation frame %.1f, "
                "the frame %.1f, back to the host %.1f ms (p95 %.1f / %.1f / %.1f / %.1f)\n",
                name, quantile(f.page_arrival, 0.5), quantile(raf_wait, 0.5), quantile(render, 0.5),
                quantile(f.back, 0.5), quantile(f.page_arrival, 0.95), quantile(raf_wait, 0.95),
                quantile(render, 0.95), quantile(f.back, 0.95));
    std::printf("history_event_drawn_ms%s_median: %.1f ms (p95 %.1f; emit to the host window's draw of that frame, "
                "%zu events)\n", name, quantile(f.drawn, 0.5), quantile(f.drawn, 0.95), f.drawn.size());
    // The two clocks agree only to about a millisecond (the page's is coarsened), so the one-way
    // figure is bounded by the round trip, read on one clock.
    std::printf("event_one_way_ms%s_median: %.1f ms (p95 %.1f, across the two clocks; round trip to the page and "
                "back %.1f ms, p95 %.1f; an event no page code listens to)\n",
                name, quantile(f.ping, 0.5), quantile(f.ping, 0.95), quantile(f.ping_round, 0.5),
                quantile(f.ping_round, 0.95));
  };
  parts("", tp);
  parts("_no_texts", pp);
  std::printf("history_event_frame_events: %zu with texts, %zu without\n", texts.size(), plain.size());
  std::printf("history_event_frame_p95_ratio: %.2f x (target <= 2)\n", p95 > 0 ? t95 / p95 : 0.0);
  std::fflush(stdout);
  return idle_bench(idle_seconds);
}
