// A real WebKitGTK view on the fixture page (desktop/tests/host/fixture_ui), run under Xvfb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "records/json.hpp"
#include "support/temp_dir.hpp"
#include "webkit_fixture.hpp"

namespace quil::desktop::test {
namespace {

using namespace std::chrono_literals;

// A loopback listener of another origin: counts the requests that reach it (a connection
// that sends bytes). WebKit may open a connection ahead of a navigation it then refuses; such
// a speculative connection carries nothing.
class ForeignServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
  // it back for port(). No thread accepts: the kernel completes connections in the backlog, and
  // they wait there until requests() takes them.
  ForeignServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ForeignServer() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // The count is cumulative. Accepted sockets stay open in conns_, so a connection seen in one
  // call is looked at again in the next, including one that sent its bytes only later.
  int requests() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      conns_.push_back(c);
    }
    int n = 0;
    for (int c : conns_) {
      char b;
      // MSG_PEEK leaves the byte in the socket, so the same connection still counts on the next
      // call. A peer that closed without sending gives 0 and a silent one gives -1; neither is
      // counted.
      if (::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// Each test gets a window, router and event hub of its own, so recorded names and page state start
// empty.
class WebKitHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run)";
    w = std::make_unique<FixtureWindow>();
    ASSERT_TRUE(w->wait_loaded());
    // A finished load is not enough: the tests call window.fixture, so setup also waits until the
    // page's script has set its ready flag. Until then the expression gives "undefined" or
    // "false", and the poll goes on.
    ASSERT_TRUE(run_until([&] { return eval("return window.fixture && window.fixture.ready === true;").text == "true"; }));
  }
  void TearDown() override { w.reset(); }

  ScriptResult eval(const std::string& body) { return w->eval(body); }
  // Returns the value as JSON text, which is why expected strings carry their own quotes
  // ("\"16px\"") while numbers and booleans do not. A failed script is reported here, but the test
  // goes on with the error message as the value.
  std::string value(const std::string& body) {
    ScriptResult r = eval(body);
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  }

  std::unique_ptr<FixtureWindow> w;
};

TEST_F(WebKitHost, PageServedUnderItsPolicy) {
  EXPECT_EQ(value("return location.href;"), "\"quil://localhost/index.html\"");
  // The page's own inline script is refused by the policy; the script file it loads runs.
  EXPECT_EQ(value("return fixture.inlineScriptRan();"), "false");
  // The image and the style sheet come from the same scheme.
  EXPECT_TRUE(run_until([&] { return value("return document.getElementById('icon').naturalWidth;") == "24"; }));
  // 16px differs from the browser's default body margin of 8px, so this value shows that the sheet
  // was applied.
  EXPECT_EQ(value("return getComputedStyle(document.body).marginTop;"), "\"16px\"");
  // A fetch of an asset reads its bytes and content type; an unknown path gets the page.
  EXPECT_EQ(value("const r = await fetch('/icon%2Esvg'); return [r.status, r.headers.get('content-type')];"),
            "[200,\"image/svg+xml\"]");
  EXPECT_EQ(value("const r = await fetch('/no/such/file'); return (await r.text()).includes('<h1 id=\"title\">');"),
            "true");
}

TEST_F(WebKitHost, OtherOriginsNeverReached) {
  // The listener's count never resets, so each zero below also covers the steps before it. The
  // label of the first failing check names the step that let a request through.
  ForeignServer foreign;
  std::string url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  std::string fetched = value("return await fixture.tryFetch('" + url + "x');");
  EXPECT_TRUE(fetched.starts_with("\"refused")) << fetched;
  // Nothing signals that a request was not made, so the loop runs for a while to let a late one
  // arrive before the count is read.
  run_for(200ms);
  EXPECT_EQ(foreign.requests(), 0) << "fetch";
  // A followed link, a frame and a new window all stay unloaded.
  value("const a = document.getElementById('away'); a.href = '" + url + "link'; a.click(); return true;");
  run_for(300ms);
  EXPECT_EQ(foreign.requests(), 0) << "link";
  value("const f = document.createElement('iframe'); f.src = '" + url + "frame'; document.body.append(f); return true;");
  run_for(300ms);
  EXPECT_EQ(foreign.requests(), 0) << "frame";
  value("window.open('" + url + "popup'); return true;");
  run_for(300ms);
  EXPECT_EQ(foreign.requests(), 0) << "window";
  // Checked from both sides: the document's own location, then the address the view reports to the
  // host.
  EXPECT_EQ(value("return location.href;"), "\"quil://localhost/index.html\"");
  EXPECT_STREQ(webkit_web_view_get_uri(w->view->view()), "quil://localhost/index.html");
}

TEST_F(WebKitHost, InvokeAnswers) {
  struct Case {
    std::string call, answer;
  };
  // The answers come from two places. "nope" reaches FixtureRouter and gets its "not found"; the
  // ACL refusals and the version are produced before it, since the router has no branch that would
  // give those texts.
  const Case cases[] = {
      {"fixture.call('echo', {a: [1, 'x'], b: null})", R"({"ok":true,"value":{"a":[1,"x"],"b":null}})"},
      {"fixture.call('null')", R"({"ok":true,"value":null})"},
      {"fixture.call('fail')", R"({"ok":false,"error":"boom"})"},
      {"fixture.call('nope', {})", R"({"ok":false,"error":"Command nope not found"})"},
      {"fixture.call('bytes', new Uint8Array([1, 2, 3]))", R"({"ok":true,"value":3})"},
      {"fixture.call('plugin:app|version')", R"({"ok":true,"value":"0.3.0"})"},
      {"fixture.call('plugin:window|close')",
       R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"},
      {"fixture.call('plugin:dialog|open', {})", R"({"ok":false,"error":"Command plugin:dialog|open not allowed by ACL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value("return await " + c.call + ";"), c.answer) << c.call;
  // Many calls at once: each answered once, with its own value.
  EXPECT_EQ(value("const r = await Promise.all([...Array(200).keys()].map((i) => __QUIL__.core.invoke('echo', {i})));"
                  "return r.every((v, i) => v.i === i);"),
            "true");
  auto names = w->router->names();
  // One echo from the table plus the 200 concurrent ones makes 201. A refused command must leave
  // no trace in the router, hence the 0 below.
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 201);
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin:window|close"), 0);
}

TEST_F(WebKitHost, TenThousandEventsInOrder) {
  // collect is awaited before the first emit, so the listener is in place for event 0.
  ASSERT_EQ(value("return await fixture.collect('burst');"), "true");
  constexpr int kCount = 10000;
  // Emits from a second thread while this one runs the GTK loop, so the hub is exercised across
  // threads. The lambda holds its own shared_ptr to the hub.
  std::thread runtime([events = w->events] {
    for (int i = 0; i < kCount; ++i) events->emit("burst", std::to_string(i));
  });
  bool all = run_until([&] { return value("return fixture.received('burst').length;") == std::to_string(kCount); },
                       60s);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  runtime.join();
  ASSERT_TRUE(all) << value("return fixture.received('burst').length;");
  // Event i carries the number i, so the first index whose value differs marks a loss, a repeat or
  // a swap. On failure the neighbours are shown too: for bad = 7, the entries at 5 to 9.
  EXPECT_EQ(value("const r = fixture.received('burst'); const bad = r.findIndex((v, i) => v !== i);"
                  "return bad < 0 ? 'in order' : [bad, r.slice(Math.max(0, bad - 2), bad + 3)];"),
            "\"in order\"");
  // Nothing more arrives afterwards.
  run_for(100ms);
  EXPECT_EQ(value("return fixture.received('burst').length;"), std::to_string(kCount));
}

TEST_F(WebKitHost, PayloadsArriveAsData) {
  ASSERT_EQ(value("return await fixture.collect('devices');"), "true");
  json::Writer wr;
  wr.begin_array();
  // Quotes, a closing script tag, U+2028 and a template placeholder would each matter if the
  // payload were pasted into script or HTML source without escaping. If the embedded script ran,
  // window.pwned would exist.
  wr.string("Mon \"PC\" </script><script>window.pwned = 1</script> ' \u2028 ${x}");
  wr.end_array();
  std::string payload = *std::move(wr).finish();
  w->events->emit("devices", payload);
  // No listener in the page has asked for this name; emitting it must not disturb the delivery of
  // the other event.
  w->events->emit("unheard", "1");
  ASSERT_TRUE(run_until([&] { return value("return fixture.received('devices').length;") == "1"; }));
  // The comparison is byte for byte, so json::Writer and the page's JSON.stringify have to escape
  // this text alike.
  EXPECT_EQ(value("return fixture.received('devices')[0];"), payload);
  EXPECT_EQ(value("return typeof window.pwned;"), "\"undefined\"");
}

TEST_F(WebKitHost, UnlistenStopsDeliveryAndReloadForgetsListeners) {
  ASSERT_EQ(value("window.got = []; window.stop = await __QUIL__.event.listen('tick', (e) => got.push([e.event, e.payload]));"
                  "return true;"),
            "true");
  w->events->emit("tick", "{\"n\":1}");
  ASSERT_TRUE(run_until([&] { return value("return got.length;") == "1"; }));
  EXPECT_EQ(value("return got[0];"), R"(["tick",{"n":1}])");
  value("stop(); return true;");
  // stop() is not awaited, so the loop runs briefly to let the removal take effect before the
  // second emit.
  run_for(50ms);
  w->events->emit("tick", "{\"n\":2}");
  run_for(100ms);
  EXPECT_EQ(value("return got.length;"), "1");

  // A reload is a new document: the old listeners are gone, the interface is back.
  value("await fixture.collect('tock'); return true;");
  int loads = 0;
  // Registered before the reload so that its load is counted. Without loads > 0 the wait below
  // could succeed at once, because the old document also has a ready fixture.
  w->view->on_loaded([&loads] { ++loads; });
  webkit_web_view_reload(w->view->view());
  ASSERT_TRUE(run_until([&] { return loads > 0 && value("return !!(window.fixture && fixture.ready);") == "true"; }));
  w->events->emit("tock", "1");
  run_for(100ms);
  EXPECT_EQ(value("return fixture.received('tock').length;"), "0");
}

TEST_F(WebKitHost, InterfaceCannotBeReplacedByThePage) {
  // An assignment to a protected property may throw or be ignored; the try accepts both, and only
  // what is left afterwards is tested.
  EXPECT_EQ(value("try { window.__QUIL__ = {}; } catch (e) {} return typeof __QUIL__.core.invoke;"), "\"function\"");
  EXPECT_EQ(value("try { __QUIL__.core.invoke = null; } catch (e) {} return typeof __QUIL__.core.invoke;"),
            "\"function\"");
  EXPECT_EQ(value("try { window.__QUIL_IPC__.deliver = null; } catch (e) {} return typeof __QUIL_IPC__.deliver;"),
            "\"function\"");
}

TEST_F(WebKitHost, ForeignNavigationRefused) {
  ForeignServer foreign;
  std::string base = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  // The base address would give this HTML the foreign origin, without any request being needed to
  // load it. The view has to refuse it and keep its page.
  webkit_web_view_load_html(w->view->view(), "<!doctype html><p>foreign</p>", base.c_str());
  run_for(300ms);
  EXPECT_STREQ(webkit_web_view_get_uri(w->view->view()), "quil://localhost/index.html");
  EXPECT_EQ(value("return location.href;"), "\"quil://localhost/index.html\"");
  EXPECT_EQ(foreign.requests(), 0);
}

// A document of another origin in the view (as a followed link would be, were it let through):
// the interface is there, and its calls are refused whatever they name.
TEST(WebKitHostForeign, ForeignDocumentReachesNothing) {
  ASSERT_TRUE(init_gtk());
  ForeignServer foreign;
  std::string base = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  // Listing the base as also navigable is what lets the foreign document in here; with the default
  // list the same load is refused in ForeignNavigationRefused.
  FixtureWindow w({base});
  ASSERT_TRUE(w.wait_loaded());
  int loads = 0;
  w.view->on_loaded([&loads] { ++loads; });
  webkit_web_view_load_html(w.view->view(), "<!doctype html><p>foreign</p>", base.c_str());
  // Another origin may get a web process of its own: wait for its load to finish first.
  ASSERT_TRUE(run_until([&] { return loads > 0; }));
  std::string href;
  // href is assigned inside the predicate so that a failure prints the last answer seen. An eval
  // that fails meanwhile yields an error text, which does not match, and the poll tries again.
  ASSERT_TRUE(run_until([&] { return (href = w.eval("return location.href;").text) == "\"" + base + "\""; }, 5s))
      << href << " " << webkit_web_view_get_uri(w.view->view());
  // The second argument of then() turns the rejection into an ordinary value, so eval returns the
  // refusal's text instead of failing.
  EXPECT_EQ(w.eval("return await __QUIL__.core.invoke('echo', {}).then(() => 'answered', (e) => e);").text,
            "\"Command echo not allowed by ACL\"");
  EXPECT_EQ(w.eval("return await __QUIL__.event.listen('x', () => {}).then(() => 'listening', (e) => e);").text,
            "\"Command plugin:event|listen not allowed by ACL\"");
  EXPECT_EQ(w.eval("return await __QUIL__.core.invoke('plugin:app|version').then(() => 'answered', (e) => e);").text,
            "\"Command plugin:app|version not allowed by ACL\"");
  // An empty list shows that the calls were refused before dispatch, not answered with an error by
  // the router.
  EXPECT_TRUE(w.router->names().empty());
}

}  // namespace
}  // namespace quil::desktop::test

namespace quil::desktop::test {
namespace {

// A real drag from another window of the display onto the view, made with the pointer
// (xdotool): the page hears enter, leave and the drop with the files' paths.
TEST(WebKitHostDrag, DroppedFilesArriveAsPaths) {
  ASSERT_TRUE(init_gtk());
  if (!g_find_program_in_path("xdotool")) GTEST_SKIP() << "xdotool is missing (scripts/install-deps.sh)";
  quil::test::TempDir dir;
  // The space, apostrophe and double quotes must survive two encodings: percent-encoding in the
  // URI and escaping in the JSON payload.
  std::string a = dir.write("un fichier.txt", "a").string();
  std::string b = dir.write("l'autre \"fichier\".txt", "b").string();
  gchar* uri_a = g_filename_to_uri(a.c_str(), nullptr, nullptr);
  gchar* uri_b = g_filename_to_uri(b.c_str(), nullptr, nullptr);

  FixtureWindow w;
  ASSERT_TRUE(w.wait_loaded());
  ASSERT_TRUE(run_until([&] { return w.eval("return !!(window.fixture && fixture.ready);").text == "true"; }));
  // The listeners have to be in place before the pointer moves, since the enter event comes early
  // in the drag.
  for (const char* e : {"quil://drag-enter", "quil://drag-leave", "quil://drag-drop"})
    ASSERT_EQ(w.eval(std::string("return await fixture.collect('") + e + "');").text, "true");
  GtkWidget* source = nullptr;
  ASSERT_TRUE(drag_uris_onto(w, {uri_a, uri_b}, &source));
  // drag_uris_onto only starts the pointer tool. The drag itself happens while this wait runs the
  // GTK loop, which serves both the source window and the view.
  bool dropped = run_until([&] { return w.eval("return fixture.received('quil://drag-drop').length;").text == "1"; },
                           std::chrono::seconds(15));
  EXPECT_TRUE(dropped) << w.eval("return [fixture.received('quil://drag-enter').length, "
                                 "fixture.received('quil://drag-leave').length];").text;
  if (dropped) {
    json::Writer expected;
    expected.begin_object();
    expected.key("paths");
    expected.begin_array();
    expected.string(a);
    expected.string(b);
    expected.end_array();
    expected.end_object();
    EXPECT_EQ(w.eval("return fixture.received('quil://drag-drop')[0];").text, *std::move(expected).finish());
    // This compares text, not numbers: "0" sorts before "1", while a count such as "2" or "10"
    // does not.
    EXPECT_GE(w.eval("return fixture.received('quil://drag-enter').length;").text, "1");
    // The page stays where it was: a drop never navigates.
    EXPECT_EQ(w.eval("return location.href;").text, "\"quil://localhost/index.html\"");
    EXPECT_TRUE(w.notices->all().empty());
  }
  // The source window belongs to the caller once it is handed out. Destroying it also frees the
  // URI list kept for its drag handler.
  gtk_widget_destroy(source);
  g_free(uri_a);
  g_free(uri_b);
}

}  // namespace
}  // namespace quil::desktop::test
