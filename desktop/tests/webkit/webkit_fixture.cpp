/*
 * Hosts a real web view in a GTK window and drives it from a single thread by turning the default
 * main context by hand. A script passed to eval goes to the page, and run_until keeps the loop
 * turning until the answer's callback has fired. Calls from the page arrive at a small router that
 * records them and answers at once, while notices are kept in a log; both guard their lists with a
 * mutex and hand out copies. init_gtk has to succeed before a window is made. The drag helper adds
 * a second window and an outside pointer tool, and relies on its caller to keep the loop running.
 */
#include "webkit_fixture.hpp"

#include <gtk/gtk.h>

#include "fixture_assets.hpp"
#include "records/json.hpp"

namespace quil::desktop::test {

// The name is recorded before the answer is given, so a test that has seen an answer also finds
// its name. The inner block releases the mutex first, so respond never runs under it.
void FixtureRouter::dispatch(std::string name, InvokePayload payload, InvokeResponder respond) {
  {
    std::lock_guard l(mu_);
    if (name == "null") null_arrivals_.push_back(std::chrono::steady_clock::now());
    names_.push_back(name);
  }
  if (name == "echo") {
    // get_if gives null when the body holds another alternative, such as raw bytes; echo then
    // answers null instead of throwing.
    const auto* text = std::get_if<std::string>(&payload.body);
    respond(true, text ? *text : "null");
  } else if (name == "null") {
    respond(true, "null");
  } else if (name == "fail") {
    respond(false, "\"boom\"");
  } else if (name == "bytes") {
    const auto* raw = std::get_if<std::vector<std::uint8_t>>(&payload.body);
    // Three raw bytes answer 3. The -1 tells a body that did not arrive as bytes from an empty
    // one, which answers 0.
    respond(true, raw ? std::to_string(raw->size()) : "-1");
  } else {
    respond(false, json_string("Command " + name + " not found"));
  }
}

std::vector<std::chrono::steady_clock::time_point> FixtureRouter::null_arrivals() {
  std::lock_guard l(mu_);
  return null_arrivals_;
}

std::vector<std::string> FixtureRouter::names() {
  std::lock_guard l(mu_);
  return names_;
}

void NoticeLog::notify(std::string title, std::string body) {
  std::lock_guard l(mu_);
  notes_.emplace_back(std::move(title), std::move(body));
}

std::vector<std::pair<std::string, std::string>> NoticeLog::all() {
  std::lock_guard l(mu_);
  return notes_;
}

bool init_gtk() {
  // The static keeps the first result, so later calls neither initialise again nor change the
  // answer.
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

namespace {
// A wake-up every few milliseconds so a blocking loop iteration returns to re-check.
struct Ticker {
  // g_main_context_iteration(nullptr, TRUE) sleeps until some source is ready. Without this timer
  // an idle loop could sleep past the deadline.
  guint id = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  ~Ticker() { g_source_remove(id); }
};
}  // namespace

// The predicate is tested before the clock, so one that already holds succeeds even with no time
// left. It may itself call eval, which nests another run_until with its own limit, so the outer
// wait can overrun its own.
bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  Ticker tick;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void run_for(std::chrono::milliseconds d) {
  Ticker tick;
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
}

FixtureWindow::FixtureWindow(std::vector<std::string> also_navigable,
                             std::function<void(const std::string&)> observe_asset_request) {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  webkit::WebViewOptions o;
  o.router = router;
  o.events = events;
  o.notifier = notices;
  o.assets = &fixture_ui_assets();
  o.also_navigable = std::move(also_navigable);
  o.observe_asset_request = std::move(observe_asset_request);
  view = webkit::WebView::create(GTK_WINDOW(window), o);
  gtk_widget_show_all(window);
}

FixtureWindow::~FixtureWindow() {
  // The view goes while its window still exists. The short run afterwards lets work queued by the
  // teardown finish before the next window is made.
  view.reset();
  gtk_widget_destroy(window);
  run_for(std::chrono::milliseconds(20));
}

bool FixtureWindow::wait_loaded() { return run_until([this] { return view->loaded(); }); }

ScriptResult FixtureWindow::eval(const std::string& body) {
  // Shared with the callback, not kept on the stack: after a timeout eval has returned, and a late
  // answer must still have somewhere to write.
  auto r = std::make_shared<ScriptResult>();
  auto done = std::make_shared<bool>(false);
  // The page writes the value itself: JSON.stringify keeps the key order of the objects.
  std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
  view->run_script(wrapped, [r, done](bool ok, std::string text) {
    r->ok = ok;
    r->text = std::move(text);
    if (ok) {
      // The page's JSON string arrives encoded as JSON once more; one parse removes the outer
      // layer. A page value of 24 arrives as "24" in quotes and leaves 24.
      auto v = json::parse(r->text);
      r->text = v.ok() && v->is_string() ? v->text() : "undefined";
    }
    *done = true;
  });
  if (!run_until([done] { return *done; })) return ScriptResult{false, "script timed out"};
  return *r;
}

namespace {
void offer_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* uris = static_cast<std::vector<std::string>*>(data);
  std::vector<gchar*> list;
  for (auto& u : *uris) list.push_back(u.data());
  // GTK expects a null-terminated array. The pointers are borrowed from the strings and need to
  // last only for this call.
  list.push_back(nullptr);
  gtk_selection_data_set_uris(selection, list.data());
}
}  // namespace

bool drag_uris_onto(FixtureWindow& w, const std::vector<std::string>& uris, GtkWidget** source_out) {
  gchar* xdotool = g_find_program_in_path("xdotool");
  if (!xdotool) return false;
  g_free(xdotool);
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source), 150, 150);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // GTK asks for the data during the drag, after this function has returned, so the handler gets a
  // heap copy. The closure's destroy notifier deletes it when the box goes away.
  auto* kept = new std::vector<std::string>(uris);
  g_signal_connect_data(box, "drag-data-get", G_CALLBACK(offer_uris), kept,
                        [](gpointer d, GClosure*) { delete static_cast<std::vector<std::string>*>(d); },
                        GConnectFlags(0));
  gtk_widget_show_all(source);
  *source_out = source;
  // The source covers x from 0 to 150, and the 640 wide fixture window now starts at 300, so the
  // two do not overlap and the pointer crosses a gap between them.
  gtk_window_move(GTK_WINDOW(w.window), 300, 0);
  run_for(std::chrono::milliseconds(200));
  // Press at (75, 75) inside the source, move 15 and 10 pixels to pass the drag threshold, cross
  // the gap at (200, 100), enter the view at (500, 200), move once more inside it and release. The
  // sleeps give GTK time to handle each stage.
  const gchar* argv[] = {"xdotool", "mousemove", "75", "75", "mousedown", "1", "mousemove", "90", "85",
                         "sleep", "0.2", "mousemove", "200", "100", "sleep", "0.2", "mousemove", "500", "200",
                         "sleep", "0.3", "mousemove", "520", "210", "sleep", "0.3", "mouseup", "1", nullptr};
  // Must not wait for the tool: the drag advances only while this process runs its main loop. True
  // means the tool started, not that anything was dropped.
  return g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       nullptr, nullptr);
}

}  // namespace quil::desktop::test
