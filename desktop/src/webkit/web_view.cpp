/*
 * Hosts the program's page in a WebKitGTK view: it serves the page's files over the app scheme,
 * carries the page's calls to the bridge and the replies back, and pushes hub events into the page
 * in batches. Shared state sits in Core, which GTK signal handlers reach through a raw pointer and
 * queued callbacks through shared or weak ones. WebKit objects are touched on the GTK thread; work
 * from elsewhere gets there through post_to_gtk. Each committed document becomes a new page in the
 * hub, and destruction detaches the handlers before the WebKit objects are released.
 */
#include "webkit/web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "host/context.hpp"
#include "host/ipc_script.hpp"
#include "records/json.hpp"
#include "util/log.hpp"

namespace quil::desktop::webkit {

namespace {
constexpr std::string_view kTarget = "quillbarrow::host";

// Runs fn on the thread that runs the default main context (the GTK thread), always later,
// in the order of the calls. (g_main_context_invoke would run it on the calling thread
// whenever that thread can acquire the context, which a runtime thread sometimes can.)
void post_to_gtk(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GSource* s = g_idle_source_new();
  // Idle sources start at a low priority, behind GTK's redraws. The default priority keeps replies
  // and events from waiting for painting, and sources of one priority run in the order they were
  // attached.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, fn, data, destroy);
  g_source_attach(s, g_main_context_default());
  // The context took its own reference on attach, so this drops only the one from creation.
  g_source_unref(s);
}
constexpr const char* kHandlerName = "quil";

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kAppOrigin) + "/";
  return u.compare(0, prefix.size(), prefix) == 0;
}

// What follows "quil://localhost" in a request address (path, query and fragment).
std::string request_path(const char* uri) {
  std::string_view u(uri ? uri : "");
  std::string_view origin = kAppOrigin;
  if (u.compare(0, origin.size(), origin) != 0) return {};
  return std::string(u.substr(origin.size()));
}
// The framework's window and webview commands read the window that holds the view, whichever
// it is now. Called on the GTK thread (the view hands the page's calls over there).
class GtkHostWindow final : public HostWindow {
 public:
  explicit GtkHostWindow(GtkWidget* view) : view_(view) {}

  WindowFacts facts() override {
    // A view that is in no window yet answers with the default facts rather than failing.
    WindowFacts f;
    GtkWindow* window = toplevel();
    if (!window) return f;
    GtkWidget* w = GTK_WIDGET(window);
    // GTK reports logical pixels, and the facts are in physical ones, hence the factor on each
    // position and size: 800 wide at scale 2 is reported as 1600.
    const int scale = gtk_widget_get_scale_factor(w);
    f.scale_factor = scale;
    const char* title = gtk_window_get_title(window);
    f.title = title ? title : "";
    f.visible = gtk_widget_get_visible(w);
    f.focused = gtk_window_is_active(window);
    f.resizable = gtk_window_get_resizable(window);
    // GTK has no separate setting for this. toggle_maximize tests the same property, so the fact
    // and the command agree.
    f.maximizable = f.resizable;
    f.decorated = gtk_window_get_decorated(window);
    f.closable = gtk_window_get_deletable(window);
    f.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
    f.enabled = gtk_widget_is_sensitive(w);
    f.dark = dark_theme(w);
    // The GdkWindow exists only once the window is realized. Before that, state and position
    // cannot be read, and the other branch gives just the size, at position zero.
    if (GdkWindow* g = gtk_widget_get_window(w)) {
      GdkWindowState state = gdk_window_get_state(g);
      f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
      f.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
      f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
      f.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      // inner is the content area without the window manager's frame; outer, read below, includes
      // that frame.
      f.inner = {x * scale, y * scale, gdk_window_get_width(g) * scale, gdk_window_get_height(g) * scale};
      GdkRectangle frame{};
      gdk_window_get_frame_extents(g, &frame);
      f.outer = {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    } else {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      f.inner = f.outer = {0, 0, width * scale, height * scale};
    }
    int vx = 0, vy = 0;
    // Finds the view's offset inside its window, which is not zero when other widgets sit above or
    // beside it.
    gtk_widget_translate_coordinates(view_, w, 0, 0, &vx, &vy);
    f.webview = {vx * scale, vy * scale, gtk_widget_get_allocated_width(view_) * scale,
                 gtk_widget_get_allocated_height(view_) * scale};

    GdkDisplay* display = gtk_widget_get_display(w);
    GdkMonitor* current = gtk_widget_get_window(w) ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w))
                                                   : nullptr;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      MonitorFacts mf;
      const int ms = gdk_monitor_get_scale_factor(m);
      // Each monitor is scaled by its own factor, not by the window's, since the two may differ on
      // a mixed setup.
      mf.scale_factor = ms;
      if (const char* model = gdk_monitor_get_model(m)) mf.name = model;
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      mf.bounds = {r.x * ms, r.y * ms, r.width * ms, r.height * ms};
      gdk_monitor_get_workarea(m, &r);
      mf.work_area = {r.x * ms, r.y * ms, r.width * ms, r.height * ms};
      // The index is taken before the push below, when size() is still the position this monitor
      // is about to get. If no monitor matches, the field keeps its default.
      if (m == current) f.current_monitor = f.monitors.size();
      if (m == primary) f.primary_monitor = f.monitors.size();
      f.monitors.push_back(std::move(mf));
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        f.cursor = std::make_pair(x * scale, y * scale);
      }
    }
    return f;
  }

  void toggle_maximize() override {
    GtkWindow* window = toplevel();
    if (!window || !gtk_window_get_resizable(window)) return;
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  }

 private:
  GtkWindow* toplevel() const {
    // For a widget outside any window GTK returns the topmost ancestor, possibly the view itself,
    // so the result has to be tested before the cast.
    GtkWidget* top = gtk_widget_get_toplevel(view_);
    return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }
  static bool dark_theme(GtkWidget* w) {
    GtkSettings* settings = gtk_widget_get_settings(w);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    // Either sign is enough: the application's preference for dark, or a theme name ending in
    // "dark" whatever its case, such as "Adwaita-dark".
    bool dark = prefer_dark;
    if (theme) {
      gchar* lower = g_ascii_strdown(theme, -1);
      dark = dark || g_str_has_suffix(lower, "dark") || g_str_has_suffix(lower, "-dark");
      g_free(lower);
      g_free(theme);
    }
    return dark;
  }

  // Borrowed: no reference is taken, so the view has to outlive the calls made here.
  GtkWidget* view_;
};

}  // namespace

std::string app_url(const std::string& page) { return std::string(kAppOrigin) + "/" + page; }

// Shared ownership lets a callback already queued for the GTK thread finish after the WebView is
// gone; such a callback must look at alive before it touches the view.
struct WebView::Core : std::enable_shared_from_this<WebView::Core> {
  WebViewOptions options;
  std::unique_ptr<Bridge> bridge;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool alive = true;  // GTK thread only
  bool loaded = false;
  std::function<void()> on_loaded;
  // Set when the drop came before its paths; drag_data_received then completes it. dragging, next,
  // is true between the enter and leave events sent to the page.
  bool dropping = false;
  bool dragging = false;
  // Tells "no data received yet" from "data received, but without a local file", which an empty
  // drag_paths alone could not.
  bool have_paths = false;
  std::vector<std::string> drag_paths;

  // The current document's page in the event hub (GTK thread).
  std::uint64_t page = 0;

  // Deliveries waiting for the GTK thread.
  std::mutex mu;
  // Guarded by mu, like the two fields after it. enqueue fills it and drain empties it.
  std::deque<std::string> queue;
  // True from the first queued message until drain takes the batch, so a burst of a hundred
  // messages posts one callback and makes one script call.
  bool drain_scheduled = false;
  std::uint64_t queue_page = 0;  // the page the queued messages belong to

  // Gives the newly committed document its own id in the hub. The old id is removed first, so the
  // previous document stops receiving events, and the sink holds Core weakly so that the hub does
  // not keep it alive.
  void new_page() {
    if (page) options.events->remove_page(page);
    std::weak_ptr<Core> weak = weak_from_this();
    // The id is known only once add_page returns, so the sink learns it from the queue.
    page = options.events->add_page([weak](std::string message) {
      if (auto self = weak.lock()) self->enqueue(std::move(message));
    });
    std::lock_guard l(mu);
    // Messages still waiting were meant for the previous document and are dropped, not delivered
    // to the new one.
    queue.clear();
    queue_page = page;
  }

  void enqueue(std::string message) {
    bool schedule = false;
    {
      std::lock_guard l(mu);
      queue.push_back(std::move(message));
      if (!drain_scheduled) {
        drain_scheduled = true;
        schedule = true;
      }
    }
    // Posted after the lock is released. The heap-held shared_ptr keeps Core alive until the
    // callback has run, and GLib's destroy notify deletes it afterwards.
    if (schedule) {
      auto* keep = new std::shared_ptr<Core>(shared_from_this());
      post_to_gtk(
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Core>*>(data))->drain();
            return G_SOURCE_REMOVE;
          },
          keep, [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
    }
  }

  void drain() {
    std::deque<std::string> batch;
    {
      std::lock_guard l(mu);
      // The whole queue is taken in one step so that the script call runs without the lock.
      // Clearing the flag in the same locked section matters: a message arriving right after it
      // schedules a drain of its own and is not stranded.
      batch.swap(queue);
      drain_scheduled = false;
      // The ids differ once the destructor has set page to 0; what was queued then has no document
      // to go to.
      if (queue_page != page) batch.clear();
    }
    if (!alive || batch.empty()) return;
    // Messages are joined as they stand, so each must already be a JSON value: 1 and {"a":2}
    // become [1,{"a":2}].
    std::string text = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) text += ',';
      text += batch[i];
    }
    text += ']';
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The batch travels as a string argument named "batch", not as part of the script text, so
    // quotes and line breaks in it need no escaping.
    g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(text.c_str()));
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        view, "window.__QUIL_IPC__.deliver(batch);", -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) g_object_unref(v);
          if (error) {
            // A failed delivery is only logged. The batch is already out of the queue and is not
            // sent again.
            log::debug(kTarget, "events not delivered to the page", {{"error", error->message}});
            g_error_free(error);
          }
        },
        nullptr);
  }

  void emit_native(std::string_view event, std::string payload) { options.events->emit(event, std::move(payload)); }
};

namespace {

using Core = WebView::Core;

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = request_path(uri);
  // The bare origin is let through besides addresses below it; its path is then empty, and
  // resolve_asset decides what that means.
  if (!is_app_uri(uri) && std::string_view(uri ? uri : "") != kAppOrigin) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  if (core->options.observe_asset_request) core->options.observe_asset_request(path);
  AssetAnswer answer = resolve_asset(*core->options.assets, path);
  if (!answer.asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  ResolvedAsset& a = *answer.asset;
  gsize size = a.bytes.size();
  // g_bytes_new copies the contents, because WebKit may read the stream after this function has
  // returned and answer is gone.
  GBytes* bytes = g_bytes_new(a.bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  // Sent only for assets that carry a policy; the others go out without the header.
  if (a.csp) soup_message_headers_append(headers, "Content-Security-Policy", a.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Decides where the view may go. The program's own addresses and those starting with an
// also_navigable entry are used, other navigations are logged and ignored, and requests for a new
// window are ignored whatever their address. TRUE tells WebKit that the decision has been made
// here.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show it
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  bool also = false;
  // A request without an address matches no entry, so it ends in the refusal below.
  for (const auto& p : core->options.also_navigable) also = also || (uri && std::string_view(uri).starts_with(p));
  if (is_app_uri(uri) || also) {
    webkit_policy_decision_use(decision);
  } else {
    log::info(kTarget, "navigation refused", {{"uri", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Answers WebKit's request to create a view, as for window.open; a null result means no window is
// made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    core->loaded = false;
    // Done at commit, not at the end of loading, because scripts may call while the document still
    // loads, and on_call stamps each call with the current page id.
    core->new_page();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    core->loaded = true;
    if (core->on_loaded) core->on_loaded();
  }
}

// One call waiting for its answer. It owns a reference to the reply and one to the script context,
// since both are needed after the signal handler has returned; finish_reply releases them and
// deletes the object.
struct PendingReply {
  std::weak_ptr<Core> core;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string json;
};

// Runs on the GTK thread and consumes p. When the view has been destroyed meanwhile, nothing is
// returned to the page, but the references are still released.
void finish_reply(PendingReply* p) {
  auto core = p->core.lock();
  if (core && core->alive) {
    // The first letter carries the outcome and the rest is the JSON: a result of 7 is returned as
    // "o7", a failure with the same JSON as "e7".
    std::string text = (p->ok ? "o" : "e") + p->json;
    JSCValue* v = jsc_value_new_string(p->context, text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

std::string string_property(JSCValue* obj, const char* name, bool& present) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  // present is true only for a string, so a missing property and one of another type look alike,
  // while an empty string still counts as given.
  present = v && jsc_value_is_string(v);
  std::string out;
  if (present) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Receives one call from the page, turns it into a command with a text or byte payload, and hands
// it to the bridge. The answer may come much later and from another thread, so the reply is kept
// in a PendingReply and the handler returns at once.
gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<Core*>(data);
  Caller caller;
  caller.window_label = core->options.window_label;
  // The origin is judged from the view's address at the time of the call, not from anything in the
  // message. A document admitted through also_navigable is therefore Remote.
  caller.origin = is_app_uri(webkit_web_view_get_uri(core->view)) ? CallOrigin::Local : CallOrigin::Remote;
  caller.page = core->page;

  std::string cmd;
  InvokePayload payload;
  bool has_cmd = false, has_args = false, has_bytes = false;
  if (jsc_value_is_object(message)) {
    cmd = string_property(message, "cmd", has_cmd);
    std::string args = string_property(message, "args", has_args);
    std::string b64 = string_property(message, "bytes", has_bytes);
    // Bytes win when both are given, and args is then not used. They arrive as base64 text because
    // the message fields are read as strings.
    if (has_bytes) {
      gsize n = 0;
      guchar* raw = g_base64_decode(b64.c_str(), &n);
      payload.body = std::vector<std::uint8_t>(raw, raw + n);
      g_free(raw);
    } else {
      payload.body = std::move(args);
    }
  }

  auto* pending = new PendingReply{core->weak_from_this(), webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), false, {}};
  // A command needs a name and at least one payload field. A message that is no object fails here
  // too, as the flags were never set, and the bridge does not see it.
  if (!has_cmd || (!has_args && !has_bytes)) {
    pending->json = json_string("malformed call");
    finish_reply(pending);
    return TRUE;
  }
  // pending is a raw pointer freed by finish_reply, so the bridge has to call back exactly once: a
  // second call would use freed memory, and a missing one would leave the page waiting.
  core->bridge->call(caller, std::move(cmd), std::move(payload), [pending](bool ok, std::string json) {
    pending->ok = ok;
    pending->json = std::move(json);
    // JavaScriptCore and the reply belong to the GTK thread, so even an answer given immediately
    // takes this route.
    post_to_gtk(
        [](gpointer d) -> gboolean {
          finish_reply(static_cast<PendingReply*>(d));
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  });
  return TRUE;
}

// Drops of files: GTK's drag signals on the view, before WebKit's own handling. WebKit asks
// for the dragged data while the pointer moves, so the paths are usually known when the drop
// comes (GTK sends "drag-leave" just before "drag-drop"); otherwise the drop waits for them.
// A path that is not UTF-8 could never be shown to the page or sent: it is left out, and the
// user hears of it once per drop.
std::string paths_payload(const std::vector<std::string>& paths, bool& left_out) {
  left_out = false;
  json::Writer w;
  w.begin_object();
  w.key("paths");
  w.begin_array();
  // With "/a" and one path that is not UTF-8, the result is {"paths":["/a"]} and left_out is true.
  for (const auto& p : paths) {
    if (json::valid_utf8(p))
      w.string(p);
    else
      left_out = true;
  }
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  // If the writer fails, the page still gets a well-formed event with an empty list.
  return text.ok() ? std::move(*text) : std::string("{\"paths\":[]}");
}

// Sends the drop to the page once both the drop and its paths are there, called by whichever of
// drag_drop and drag_data_received comes second. It then clears the drag state so that the next
// drag starts without old paths.
void drop_now(Core* core) {
  core->dropping = false;
  bool left_out = false;
  std::string payload = paths_payload(core->drag_paths, left_out);
  if (left_out) {
    log::warn(kTarget, "dropped paths that are not UTF-8 left out");
    if (core->options.notifier)
      core->options.notifier->notify(std::string(kProductName), std::string(kInvalidPathNotice));
  }
  core->emit_native("quil://drag-drop", std::move(payload));
  core->drag_paths.clear();
  core->have_paths = false;
}

gboolean drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // GTK repeats this signal while the pointer moves; only the first one starts a drag and tells
  // the page.
  if (!core->dragging) {
    core->dragging = true;
    // A drop still waiting for its data keeps its state, even if another drag begins in the
    // meantime.
    if (!core->dropping) {
      core->have_paths = false;
      core->drag_paths.clear();
    }
    core->emit_native("quil://drag-enter", "null");
  }
  // FALSE leaves the signal to WebKit, whose own handling asks for the dragged data.
  return FALSE;
}

void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // The paths are kept on purpose: GTK sends the leave just before the drop, and clearing them
  // here would empty the drop that follows.
  if (core->dragging) {
    core->dragging = false;
    core->emit_native("quil://drag-leave", "null");
  }
}

gboolean drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  core->dragging = false;
  if (core->have_paths)
    drop_now(core);
  else
    core->dropping = true;
  return FALSE;
}

void drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                        gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  // uris is null when the selection holds no addresses, which the loop condition allows for.
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // local files only
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  core->drag_paths = std::move(paths);
  // Set even when no path was found, so a drop without local files is still reported, with an
  // empty list.
  core->have_paths = true;
  if (core->dropping) drop_now(core);
}

// The page's alert, confirm and prompt: a modal message box of our own on the view's window,
// answered asynchronously (the page's script waits, the GTK loop does not).
struct ShownDialog {
  // Holds the reference taken in script_dialog. answer_dialog releases it, after which the pointer
  // must not be used.
  WebKitScriptDialog* request;
  GtkEntry* entry = nullptr;
  bool answered = false;
};

// Answers the page once. In the usual course it is called twice, from "response" and then from the
// "destroy" that follows, and the answered flag turns the second call into nothing.
void answer_dialog(ShownDialog* shown, bool ok) {
  if (shown->answered) return;
  shown->answered = true;
  WebKitScriptDialog* d = shown->request;
  switch (webkit_script_dialog_get_dialog_type(d)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(d, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Without a text the prompt answers null, as cancelled.
      if (ok && shown->entry) webkit_script_dialog_prompt_set_text(d, gtk_entry_get_text(shown->entry));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // Closing lets the page's waiting script go on, so the answer has to be set before it.
  webkit_script_dialog_close(d);
  webkit_script_dialog_unref(d);
}

gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const char* message = webkit_script_dialog_get_message(request);
  // The message is passed through "%s", so a percent sign in the page's text is shown and not read
  // as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  // An alert has nothing to cancel and gets only the OK button.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "Annuler", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* shown = new ShownDialog{webkit_script_dialog_ref(request)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    const char* value = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(entry), value ? value : "");
    // Enter in the field then presses the default button, OK, as a prompt is expected to do.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE,
                       0);
    gtk_widget_show(entry);
    shown->entry = GTK_ENTRY(entry);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Closing the box with Escape or from the window manager gives another
                     // response code, so it counts as cancelled.
                     answer_dialog(static_cast<ShownDialog*>(data), response == GTK_RESPONSE_OK);
                     // Destroying the box runs the "destroy" handler, which frees shown; nothing
                     // here may use it afterwards.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   shown);
  // Destroyed unanswered (the window went first): the page gets the cancelled answer.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<ShownDialog*>(data);
                     answer_dialog(s, false);
                     delete s;
                   }),
                   shown);
  gtk_window_present(GTK_WINDOW(dialog));
  // TRUE tells WebKit that the dialog is handled here, which keeps its own from appearing. The
  // user has not answered yet at this point; the reference taken above keeps the request open.
  return TRUE;
}

// The page reads the clipboard (the text dialog fills itself from it); only the program's own
// page may, whatever else would be let into the view. Everything else stays refused.
gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && is_app_uri(webkit_web_view_get_uri(view))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

WebView::WebView(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Builds the view in a fixed order: the scheme on the context, the script and message handler on
// the content manager, then the view made from both, the bridge, the settings and the signals.
// Loading comes last, so the first document already finds all of it in place.
std::unique_ptr<WebView> WebView::create(GtkWindow* window, WebViewOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);

  // WebKitGTK's overlay scrollbars keep the view drawing frames for as long as its window is
  // focused once the page has a scrolled list (the transfer list): about 200 wakeups a second
  // in each process, against under one with classic scrollbars.
  if (GtkSettings* gtk = gtk_settings_get_default())
    g_object_set(gtk, "gtk-overlay-scrolling", FALSE, nullptr);
  core->context = webkit_web_context_new_ephemeral();
  // WebKit gets a plain pointer to Core with no destroy notify, so Core must live as long as the
  // context can still serve requests. The destructor arranges that.
  webkit_web_context_register_uri_scheme(core->context, std::string(kAppScheme).c_str(), serve_scheme, core.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  // Lets WebKit treat the page as a secure origin; features limited to such origins, and
  // mixed-content rules, depend on it.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());

  core->content = webkit_user_content_manager_new();
  std::string script = ipc_script_webkit(kHandlerName);
  // Injected at document start so that the script is there before the page's own scripts run, and
  // in the top frame only, so embedded frames do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(core->content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(core->content, kHandlerName, nullptr);
  // The detail after "::" has to equal kHandlerName, or the calls would never reach on_call.
  g_signal_connect(core->content, "script-message-with-reply-received::quil", G_CALLBACK(on_call), core.get());

  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context,
                                            "user-content-manager", core->content, nullptr));
  // A new widget has a floating reference. Sinking it makes it Core's own, so the view survives
  // removal from its window until the destructor lets go.
  g_object_ref_sink(core->view);
  // Made after the view because the host window needs the widget to find its toplevel, and before
  // loading because on_call uses the bridge without a null check.
  core->bridge = std::make_unique<Bridge>(core->options.router, core->options.events, AccessTable::standard(),
                                          core->options.info, std::make_shared<GtkHostWindow>(GTK_WIDGET(core->view)));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a document of lists and sheets, painted fast enough by the CPU. Composited, its
  // frames wait for the compositor's display link (a timer started on demand where no vblank
  // can be read, a full frame later) and then for the compositor itself: a change reached the
  // window about 24 ms after it was made (p95 40), against 7 ms (p95 13) painted directly.
  // It also keeps the view off GPU drivers whose shared buffers leave some windows blank.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const char* console = std::getenv("QUIL_WEBKIT_CONSOLE");
  // Console output goes to stdout only when the variable is exactly "1"; unset or any other value
  // leaves it off.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console && std::string_view(console) == "1");

  g_signal_connect(core->view, "decide-policy", G_CALLBACK(decide_policy), core.get());
  g_signal_connect(core->view, "create", G_CALLBACK(refuse_new_window), core.get());
  g_signal_connect(core->view, "load-changed", G_CALLBACK(load_changed), core.get());
  g_signal_connect(core->view, "script-dialog", G_CALLBACK(script_dialog), core.get());
  g_signal_connect(core->view, "permission-request", G_CALLBACK(permission_request), core.get());
  g_signal_connect(core->view, "drag-motion", G_CALLBACK(drag_motion), core.get());
  g_signal_connect(core->view, "drag-leave", G_CALLBACK(drag_leave), core.get());
  g_signal_connect(core->view, "drag-drop", G_CALLBACK(drag_drop), core.get());
  g_signal_connect(core->view, "drag-data-received", G_CALLBACK(drag_data_received), core.get());

  // Without a window the view stays unparented, and the caller can place it through widget().
  if (window) gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(core->view));
  gtk_widget_show(GTK_WIDGET(core->view));
  webkit_web_view_load_uri(core->view, app_url(core->options.page).c_str());
  return std::unique_ptr<WebView>(new WebView(std::move(core)));
}

WebView::~WebView() {
  Core& c = *core_;
  // Set first: replies that are still queued then skip the script context and only release what
  // they hold.
  c.alive = false;
  if (c.page) c.options.events->remove_page(c.page);
  c.page = 0;
  // The handlers carry a raw pointer to Core. They are disconnected before the view is taken out
  // of its window, so nothing signalled during the teardown reaches them.
  g_signal_handlers_disconnect_by_data(c.view, &c);
  g_signal_handlers_disconnect_by_data(c.content, &c);
  webkit_user_content_manager_unregister_script_message_handler(c.content, kHandlerName);
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(c.view));
  // Drops the container's reference. The one Core owns keeps the view valid until the unref below.
  if (parent) gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(c.view));
  // The scheme handler's data is the core: keep the context (and the core) until WebKit has
  // let go of both by dropping them together.
  auto* keep = new std::shared_ptr<Core>(core_);
  g_object_set_data_full(G_OBJECT(c.context), "quil-core", keep,
                         [](gpointer d) { delete static_cast<std::shared_ptr<Core>*>(d); });
  g_object_unref(c.view);
  g_object_unref(c.content);
  // If this was the last reference, the context goes and takes the attached shared_ptr with it,
  // which may free Core; c is not to be used after this line.
  g_object_unref(c.context);
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(core_->view); }
WebKitWebView* WebView::view() const { return core_->view; }
bool WebView::loaded() const { return core_->loaded; }
// Replaces an earlier callback and runs at each finished load, not only the first. It is not
// called for a load that has already finished; loaded() tells that.
void WebView::on_loaded(std::function<void()> callback) { core_->on_loaded = std::move(callback); }

// Runs body as the body of an async function, so it needs a return to give a value, and a returned
// promise is awaited. done must hold a function, as it is called without a check.
void WebView::run_script(std::string body, std::function<void(bool ok, std::string text)> done) {
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      core_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the heap copy back at once, so it is freed on the failed path as well as the
        // successful one.
        std::unique_ptr<std::function<void(bool, std::string)>> f(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!v) {
          std::string msg = error ? error->message : "script failed";
          if (error) g_error_free(error);
          (*f)(false, msg);
          return;
        }
        // "return 1 + 1;" gives the text "2". A body that returns nothing is still a success and
        // gives "null", as does a value that has no JSON form.
        std::string text = "null";
        if (!jsc_value_is_undefined(v)) {
          char* j = jsc_value_to_json(v, 0);
          if (j) text = j;
          g_free(j);
        }
        g_object_unref(v);
        (*f)(true, text);
      },
      cb);
}

}  // namespace quil::desktop::webkit
