// The WebKitGTK host: the main window's web view serving the embedded front end.
//
// Contract
// - WebView::create(window, options), on the GTK thread: makes a web view with its own
//   ephemeral web context, adds it to the window (gtk_container_add) and loads
//   "quil://localhost/<page>". Everything WebKit is touched on the GTK thread only.
// - The page's origin is "quil://localhost": the scheme "quil" (registered as secure) serves
//   the asset store through resolve_asset (status 200, the content type, the
//   Content-Security-Policy header on HTML; an unknown asset fails the request with
//   "asset not found: p"). Every other navigation, frame load and new window is refused.
// - The page's global interface (host/ipc_script.hpp) is injected at document start in the
//   top frame. Calls arrive through a script message handler with reply; on every call the
//   view's current address decides the origin (local only for "quil://localhost/..."), then
//   the Bridge runs it. The answer goes back on the GTK thread whatever thread answers.
// - Events: the view registers each committed document as a page of options.events (the
//   EventHub that the application handle carries as its EventEmitter). Deliveries queue and
//   are handed to the GTK thread with g_main_context_invoke; one drain passes every queued
//   message, in order, as one JSON-array argument of
//   webkit_web_view_call_async_javascript_function (never pasted into script text).
// - Drops of files on the view are announced as events: "quil://drag-enter" and
//   "quil://drag-leave" (payload null), "quil://drag-drop" ({"paths":[...]}, local files
//   only); the page itself never navigates to a dropped file. Paths that are not UTF-8 are
//   left out of the drop, and options.notifier shows "Quillbarrow" / kInvalidPathNotice once
//   for that drop.
// - The page's alert, confirm and prompt are modal GTK message boxes on the view's window,
//   titled "Quillbarrow", with "OK" (and "Annuler" for a question or a prompt; a prompt has
//   an entry with the default text, Enter answers OK). Answered asynchronously: the GTK loop
//   never waits on them. A box destroyed unanswered answers as cancelled.
// - Clipboard: the program's own page (the view's address is "quil://localhost/...") is
//   allowed to read the clipboard through the web clipboard interface; every other
//   permission request, and every request from another document, is denied.
// - run_script(body, done): a test hook; runs body as an async function in the page and calls
//   done(ok, text): the JSON of the value, or the exception's message. GTK thread.
// - The WebView must be destroyed on the GTK thread before the window; after that no event
//   or answer reaches the page (late answers are dropped).
// - Scrollbars are classic ones (GTK's overlay scrolling is switched off for the process): the
//   overlay ones keep a focused window drawing without end.
// - Environment: QUIL_WEBKIT_CONSOLE=1 writes the page's console messages to stdout.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/assets.hpp"
#include "host/bridge.hpp"
#include "host/dispatch.hpp"
#include "host/events.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quil::desktop::webkit {

struct WebViewOptions {
  std::shared_ptr<CommandDispatcher> router;
  std::shared_ptr<EventHub> events;
  // Tells the user of what the view had to leave out (a dropped path that is not UTF-8).
  std::shared_ptr<Notifier> notifier;
  const AssetStore* assets = nullptr;
  std::string window_label = "main";
  std::string page = "index.html";
  AppInfo info{"Quillbarrow", "0.3.0", "fr.vemo.quillbarrow"};
  // Tests only: address prefixes that may be loaded besides the app's own (to show that a
  // document of another origin reaches nothing). Empty in the program.
  std::vector<std::string> also_navigable;
  // Benchmarks only: told of every asset request the scheme serves (its path), GTK thread.
  std::function<void(const std::string& path)> observe_asset_request;
};

class WebView {
 public:
  static std::unique_ptr<WebView> create(GtkWindow* window, WebViewOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* view() const;

  // Whether the current page has finished loading (the load-changed "finished" step).
  bool loaded() const;
  // Called on the GTK thread each time a page finishes loading.
  void on_loaded(std::function<void()> callback);

  void run_script(std::string body, std::function<void(bool ok, std::string text)> done);

  struct Core;

 private:
  explicit WebView(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// The address of a page of the embedded front end: "quil://localhost/" + page.
std::string app_url(const std::string& page);

}  // namespace quil::desktop::webkit
