/*
 * Runs a Bridge between three doubles, a recording router, a fake native window and a page whose
 * messages land in a vector, and compares its answers and events as exact text. A call goes in
 * through Fixture::call with a Caller made of window label, origin and page id; it is refused,
 * handed to the router, or answered by a plug-in. Events travel the other way, from the EventHub
 * to the page's sink. Answers are expected before Bridge::call returns, since they are written to
 * a local of the calling function. The last test uses an EventHub alone, with four threads
 * emitting at once.
 */
#include "host/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "records/json.hpp"

namespace quil::desktop {
namespace {

// The router's stand-in: records what reaches it and answers as the real one would.
class RecordingRouter : public CommandDispatcher {
 public:
  // Answers on the calling thread while mu is held, so a responder must not lock mu itself. The
  // name is recorded before any branch, so names also lists commands that end as not found.
  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override {
    std::lock_guard l(mu);
    names.push_back(name);
    if (name == "echo") {
      // std::get throws when the body holds something other than text; Fixture::call builds its
      // payloads from strings.
      respond(true, std::get<std::string>(payload.body));
    } else if (name == "twice") {
      // Two answers to one call, on purpose: EveryCallIsAnsweredOnce checks that only the first
      // gets out of the bridge.
      respond(true, "1");
      respond(true, "2");
    } else {
      // Encoded as a JSON string because error_text parses error answers before it compares them.
      respond(false, json_string("Command " + name + " not found"));
    }
  }
  std::mutex mu;
  std::vector<std::string> names;
};

// What the responder left behind. A call nobody answered shows as calls == 0, and a second answer
// would overwrite ok and json while raising calls to 2.
struct Answer {
  int calls = 0;
  bool ok = false;
  std::string json;
};

// A native window with known facts; counts its maximize toggles.
class FakeHostWindow : public HostWindow {
 public:
  WindowFacts facts() override { return f; }
  // Flips the stored fact as well as counting, so a later is_maximized query shows whether the
  // toggle arrived.
  void toggle_maximize() override {
    ++toggles;
    f.maximized = !f.maximized;
  }
  // Handed out as a copy by facts(), so a change made here shows from the next facts() call on.
  WindowFacts f;
  int toggles = 0;
};

// Member order matters: router and hub are built first because the bridge's initializer uses them,
// and mu and page_messages exist before the page is added, whose sink writes to them. The sink
// captures this, so a Fixture has to stay where it was built.
struct Fixture {
  // Without an argument the bridge gets a null window, which is the case where window commands
  // answer "window not found".
  explicit Fixture(std::shared_ptr<HostWindow> window = nullptr)
      : bridge{router, hub, AccessTable::standard(), AppInfo{"Quillbarrow", "0.3.0", "fr.vemo.quillbarrow"},
               std::move(window)} {}
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  Bridge bridge;
  std::mutex mu;
  std::vector<std::string> page_messages;
  // The sink locks mu for each message, so the tests emit first and take mu only afterwards to
  // read page_messages.
  std::uint64_t page = hub->add_page([this](std::string m) {
    std::lock_guard l(mu);
    page_messages.push_back(std::move(m));
  });

  // The caller that the access table lets through. The refusal tests change one part of it at a
  // time: the origin, the label or the page.
  Caller local() const { return Caller{"main", CallOrigin::Local, page}; }

  // The responder holds a reference to the local Answer, so this works only for commands answered
  // before bridge.call returns; a later answer would write to a dead object. Arguments default to
  // an empty JSON object.
  Answer call(const Caller& c, std::string name, std::string args = "{}") {
    Answer a;
    bridge.call(c, std::move(name), InvokePayload{std::move(args)}, [&a](bool ok, std::string json) {
      ++a.calls;
      a.ok = ok;
      a.json = std::move(json);
    });
    return a;
  }
};

// Unwraps an error answer, which is a JSON string, into plain text. Unparsable JSON adds a test
// failure and gives an empty string, so the caller's comparison normally fails too.
std::string error_text(const Answer& a) {
  auto v = json::parse(a.json);
  EXPECT_TRUE(v.ok() && v->is_string()) << a.json;
  return v.ok() ? v->text() : std::string();
}

TEST(Bridge, OwnCommandsGoToTheRouterFromTheLocalOriginOnly) {
  Fixture f;
  Answer a = f.call(f.local(), "echo", "{\"x\":1}");
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "{\"x\":1}");

  // The capitals and underscore must survive the trip, as the router's reply repeats the name it
  // was given.
  Answer nf = f.call(f.local(), "Get_State");
  EXPECT_FALSE(nf.ok);
  EXPECT_EQ(error_text(nf), "Command Get_State not found");

  // A page from anywhere else reaches neither the router nor a plug-in.
  Caller remote{"main", CallOrigin::Remote, f.page};
  // The router knows "echo", so this refusal can only come from the bridge's own check of the
  // origin.
  Answer r = f.call(remote, "echo");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(error_text(r), "Command echo not allowed by ACL");
  Answer rp = f.call(remote, "plugin:event|listen", R"({"event":"history","target":{"kind":"Any"},"handler":1})");
  EXPECT_EQ(error_text(rp), "Command plugin:event|listen not allowed by ACL");
  std::lock_guard l(f.router->mu);
  // Only the two local calls are listed: the remote ones were stopped before dispatch, not merely
  // answered with an error.
  EXPECT_EQ(f.router->names, (std::vector<std::string>{"echo", "Get_State"}));
}

TEST(Bridge, PluginCommandsPassTheTable) {
  Fixture f;
  struct Case {
    std::string_view name;
    bool ok;
    std::string_view answer;  // JSON answer, or the error text
  };
  // The wording tells how far a call got. "not allowed by ACL" means the table stopped it, while
  // "window not found" means is_maximized was granted and failed later. The first three answers
  // are the AppInfo values given in Fixture.
  const Case cases[] = {
      {"plugin:app|version", true, "\"0.3.0\""},
      {"plugin:app|name", true, "\"Quillbarrow\""},
      {"plugin:app|identifier", true, "\"fr.vemo.quillbarrow\""},
      {"plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:app|exit", false, "Command plugin:app|exit not allowed by ACL"},
      {"plugin:dialog|open", false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:clipboard-manager|read_text", false, "Command plugin:clipboard-manager|read_text not allowed by ACL"},
      {"plugin:nothing", false, "Command plugin:nothing not allowed by ACL"},
      // The development host has no native window.
      {"plugin:window|is_maximized", false, "window not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Answer a = f.call(f.local(), std::string(c.name));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(c.ok ? a.json : error_text(a), c.answer);
  }
  // The window label matters too.
  Answer other = f.call(Caller{"second", CallOrigin::Local, f.page}, "plugin:app|version");
  // The same command passed a moment ago for "main"; only the label differs.
  EXPECT_EQ(error_text(other), "Command plugin:app|version not allowed by ACL");
  std::lock_guard l(f.router->mu);
  // A plug-in command that is refused or fails must not fall through to the router.
  EXPECT_TRUE(f.router->names.empty());
}

// Every granted command runs, or, when no plug-in here has it, says so in the access check's
// own wording; none answers that it is granted but not carried.
TEST(Bridge, EveryGrantedCommandRunsOrIsNotFound) {
  auto window = std::make_shared<FakeHostWindow>();
  // The loop below accepts no failure except an argument error, so the window is given a cursor
  // position to report.
  window->f.cursor = std::make_pair(0, 0);
  Fixture f(window);
  // Granted names that are expected to be absent one by one; the menu and tray commands are
  // recognised by prefix in the loop.
  const std::set<std::string> absent_commands = {
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:image|from_bytes",
      "plugin:image|from_path", "plugin:window|activity_name", "plugin:window|scene_identifier"};
  std::size_t absent = 0, ran = 0;
  const AccessTable table = AccessTable::standard();
  for (const auto& [name, grants] : table.allowed()) {
    SCOPED_TRACE(name);
    Answer a = f.call(f.local(), name, "{}");
    // Stops here on a missing answer, since the checks below would otherwise read an empty json.
    ASSERT_EQ(a.calls, 1);
    const bool menu_or_tray = name.starts_with("plugin:menu|") || name.starts_with("plugin:tray|");
    if (menu_or_tray || absent_commands.contains(name)) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(error_text(a), "Command " + name + " not found");
      ++absent;
      continue;
    }
    // Counts commands that exist, including those that then reject the empty arguments.
    ++ran;
    // A command that needs arguments it did not get says which; it never claims to be absent.
    if (!a.ok) {
      EXPECT_EQ(error_text(a).find("not found"), std::string::npos) << error_text(a);
      EXPECT_EQ(error_text(a).find("not available"), std::string::npos) << error_text(a);
      EXPECT_NE(error_text(a).find("invalid args"), std::string::npos) << error_text(a);
    }
  }
  // The table holds 92 names, the count the context test expects too, so 92 - 40 = 52 must run.
  // Granting a command or adding a plug-in changes these figures.
  EXPECT_EQ(ran, 92u - 40u);
  EXPECT_EQ(absent, 40u);
}

TEST(Bridge, CorePluginCommandsAnswer) {
  auto window = std::make_shared<FakeHostWindow>();
  window->f.title = "Quillbarrow";
  // Rectangles read x, y, width, height. Inner and outer differ in y (50 and 20) and in height
  // (640 and 670), so an answer taken from the wrong one is caught.
  window->f.inner = {100, 50, 880, 640};
  window->f.outer = {100, 20, 880, 670};
  window->f.webview = {0, 0, 880, 640};
  window->f.visible = true;
  window->f.resizable = true;
  // Differs from the first monitor's factor of 1, so the answer 2 must come from the window. The
  // sizes are still expected unscaled: 880 by 640 stays as it is.
  window->f.scale_factor = 2;
  // The second monitor starts at x = 1280, where the first one ends, and has no name, which must
  // come out as JSON null.
  window->f.monitors = {MonitorFacts{"Écran 1", {0, 0, 1280, 1024}, {0, 0, 1280, 1000}, 1},
                        MonitorFacts{std::nullopt, {1280, 0, 800, 600}, {1280, 0, 800, 600}, 1.5}};
  // An index into monitors; 0 makes both the current and the primary monitor answer m0.
  window->f.current_monitor = 0;
  window->f.primary_monitor = 0;
  window->f.cursor = std::make_pair(-3, 7);
  Fixture f(window);
  // Compared character by character, so member order and number format count too: a factor of 1 is
  // written 1, not 1.0.
  const std::string m0 = R"({"name":"Écran 1","size":{"width":1280,"height":1024},"position":{"x":0,"y":0},)"
                         R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1280,"height":1000}},"scaleFactor":1})";
  const std::string m1 = R"({"name":null,"size":{"width":800,"height":600},"position":{"x":1280,"y":0},)"
                         R"("workArea":{"position":{"x":1280,"y":0},"size":{"width":800,"height":600}},"scaleFactor":1.5})";
  struct Case {
    std::string name, args;
    bool ok;
    std::string answer;  // JSON answer, or the error text
  };
  // The point (1300, 10) is past x = 1280 and so on the second monitor, while (-5, 10) is left of
  // both and gives null, not an error. With ext ".gz", "c.tar.gz" loses only that ending and
  // leaves "c.tar", whereas extname answers without the dot. The 1 by 1 image needs 1 × 1 × 4 = 4
  // bytes and gets 3.
  const Case cases[] = {
      {"plugin:app|framework_version", "{}", true, "\"0.3.0\""},
      {"plugin:app|bundle_type", "{}", true, "null"},
      {"plugin:app|supports_multiple_windows", "{}", true, "true"},
      {"plugin:window|is_maximized", "{}", true, "false"},
      {"plugin:window|is_maximized", R"({"label":"main"})", true, "false"},
      {"plugin:window|is_maximized", R"({"label":"autre"})", false, "window not found"},
      {"plugin:window|is_visible", "{}", true, "true"},
      {"plugin:window|is_resizable", "{}", true, "true"},
      {"plugin:window|title", "{}", true, "\"Quillbarrow\""},
      {"plugin:window|theme", "{}", true, "\"light\""},
      {"plugin:window|scale_factor", "{}", true, "2"},
      {"plugin:window|inner_size", "{}", true, R"({"width":880,"height":640})"},
      {"plugin:window|inner_position", "{}", true, R"({"x":100,"y":50})"},
      {"plugin:window|outer_size", "{}", true, R"({"width":880,"height":670})"},
      {"plugin:window|outer_position", "{}", true, R"({"x":100,"y":20})"},
      {"plugin:window|cursor_position", "{}", true, R"({"x":-3,"y":7})"},
      {"plugin:window|get_all_windows", "{}", true, R"(["main"])"},
      {"plugin:window|current_monitor", "{}", true, m0},
      {"plugin:window|primary_monitor", "{}", true, m0},
      {"plugin:window|available_monitors", "{}", true, "[" + m0 + "," + m1 + "]"},
      {"plugin:window|monitor_from_point", R"({"x":1300,"y":10})", true, m1},
      {"plugin:window|monitor_from_point", R"({"x":-5,"y":10})", true, "null"},
      {"plugin:window|monitor_from_point", R"({"x":"a","y":10})", false,
       "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string \"a\", expected i32"},
      {"plugin:webview|get_all_webviews", "{}", true, R"([{"windowLabel":"main","label":"main"}])"},
      {"plugin:webview|webview_size", "{}", true, R"({"width":880,"height":640})"},
      {"plugin:webview|webview_position", "{}", true, R"({"x":0,"y":0})"},
      {"plugin:webview|internal_toggle_devtools", "{}", true, "null"},
      {"plugin:path|basename", R"({"path":"/a/b/c.tar.gz","ext":".gz"})", true, "\"c.tar\""},
      {"plugin:path|basename", R"({"path":"/"})", false, "the path has no file name"},
      {"plugin:path|dirname", R"({"path":"/a/b/c.txt"})", true, "\"/a/b\""},
      {"plugin:path|extname", R"({"path":"/a/b/c.txt"})", true, "\"txt\""},
      {"plugin:path|extname", R"({"path":"/a/b/c"})", false, "the path has no extension"},
      {"plugin:path|is_absolute", R"({"path":"a/b"})", true, "false"},
      {"plugin:path|join", R"({"paths":["/a","b","c.txt"]})", true, "\"/a/b/c.txt\""},
      {"plugin:path|normalize", R"({"path":"/a/./b/../c"})", true, "\"/a/c\""},
      {"plugin:path|resolve", R"({"paths":["/a","x/..","y"]})", true, "\"/a/y\""},
      {"plugin:path|resolve_directory", R"({"directory":"nulle-part"})", false, "unknown path: nulle-part"},
      {"plugin:path|join", R"({"paths":"a"})", false,
       "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence"},
      {"plugin:resources|close", R"({"rid":99})", false, "resource id 99 is invalid"},
      {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})", false,
       "the image's bytes are not width × height × 4 long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    Answer a = f.call(f.local(), c.name, c.args);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ok, c.ok) << a.json;
    EXPECT_EQ(c.ok ? a.json : error_text(a), c.answer);
  }

  // The maximize toggle reaches the window.
  EXPECT_EQ(f.call(f.local(), "plugin:window|internal_toggle_maximize").json, "null");
  // The table above expects is_maximized to be false on this same window, so the toggle has to
  // come after it.
  EXPECT_EQ(window->toggles, 1);
  EXPECT_EQ(f.call(f.local(), "plugin:window|is_maximized").json, "true");

  // A named base folder is joined with the path.
  setenv("XDG_CONFIG_HOME", "/tmp/quil-conf", 1);
  // The result is the variable's folder, then the app identifier, then the path. The variable is
  // set after the bridge was built and must still count; it stays set for later tests in this
  // process.
  EXPECT_EQ(f.call(f.local(), "plugin:path|resolve_directory", R"({"directory":"appConfig","path":"x.json"})").json,
            "\"/tmp/quil-conf/fr.vemo.quillbarrow/x.json\"");

  // An image lives as a resource of its page until closed.
  Answer made = f.call(f.local(), "plugin:image|new", R"({"rgba":[1,2,3,4,5,6,7,8],"width":2,"height":1})");
  // 2 × 1 pixels at 4 bytes each match the 8 values given. The rest of the test needs the id,
  // hence the hard stop.
  ASSERT_TRUE(made.ok) << made.json;
  // The answer is a bare JSON number, so its text can be put into the later arguments unquoted.
  const std::string rid = made.json;
  EXPECT_EQ(f.call(f.local(), "plugin:image|size", "{\"rid\":" + rid + "}").json, R"({"width":2,"height":1})");
  EXPECT_EQ(f.call(f.local(), "plugin:image|rgba", "{\"rid\":" + rid + "}").json, "[1,2,3,4,5,6,7,8]");
  // Another page does not see it.
  std::uint64_t other = f.hub->add_page([](std::string) {});
  // Label and origin are those of the owner; only the page id differs. The reply is worded like
  // the one for an id that never existed, such as 99 above.
  Answer foreign = f.call(Caller{"main", CallOrigin::Local, other}, "plugin:resources|close", "{\"rid\":" + rid + "}");
  EXPECT_EQ(error_text(foreign), "resource id " + rid + " is invalid");
  // Succeeds only if the other page's attempt left the image in place.
  EXPECT_EQ(f.call(f.local(), "plugin:resources|close", "{\"rid\":" + rid + "}").json, "null");
  EXPECT_EQ(error_text(f.call(f.local(), "plugin:image|size", "{\"rid\":" + rid + "}")),
            "resource id " + rid + " is invalid");
}

TEST(Bridge, EveryCallIsAnsweredOnce) {
  Fixture f;
  Answer a = f.call(f.local(), "twice");
  // Had the router's second answer come through, calls would be 2 and json "2".
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.json, "1");
}

TEST(Bridge, ListenDeliversEventsAsData) {
  Fixture f;
  Answer l = f.call(f.local(), "plugin:event|listen", R"({"event":"devices","target":{"kind":"Any"},"handler":7})");
  ASSERT_TRUE(l.ok) << l.json;
  // The answer repeats the handler number, and this is the value unlisten takes as eventId.
  EXPECT_EQ(l.json, "7");
  f.call(f.local(), "plugin:event|listen", R"({"event":"devices","target":{"kind":"Any"},"handler":9})");

  // A payload that would break out of script source text, were it pasted into it.
  std::string hostile = R"(["a \"quoted\" name </script><script>alert(1)</script>", "\u2028"])";
  f.hub->emit("devices", hostile);
  f.hub->emit("history", "{}");  // nobody listens: dropped

  std::lock_guard lock(f.mu);
  // One message for one emit: the two handlers share it rather than getting a copy each, and
  // "history" added nothing.
  ASSERT_EQ(f.page_messages.size(), 1u);
  auto m = json::parse(f.page_messages[0]);
  ASSERT_TRUE(m.ok()) << f.page_messages[0];
  std::string event, payload_name;
  std::vector<std::uint64_t> handlers;
  // Picks out three members by key. One that is missing leaves its variable empty, which the
  // comparisons below report.
  for (const auto& [k, v] : m->members()) {
    if (k == "event") event = v.text();
    if (k == "payload") payload_name = v.items().at(0).text();
    if (k == "handlers")
      for (const auto& h : v.items()) handlers.push_back(h.as_unsigned());
  }
  EXPECT_EQ(event, "devices");
  // After parsing, the text equals what was emitted, so quotes and tags went through as plain
  // data.
  EXPECT_EQ(payload_name, "a \"quoted\" name </script><script>alert(1)</script>");
  EXPECT_EQ(handlers, (std::vector<std::uint64_t>{7, 9}));
}

TEST(Bridge, UnlistenAndArgumentRules) {
  Fixture f;
  f.call(f.local(), "plugin:event|listen", R"({"event":"session","target":{"kind":"Any"},"handler":1})");
  // Event id 1 is the handler number registered just above.
  EXPECT_TRUE(f.call(f.local(), "plugin:event|unlisten", R"({"event":"session","eventId":1})").ok);
  f.hub->emit("session", "null");
  {
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.page_messages.empty());
  }
  struct Case {
    std::string_view args, error;
  };
  // The last two cases leave out the target as well, yet the error must name the event or the
  // handler. "a b" fails because of its space.
  const Case cases[] = {
      {R"({"target":{"kind":"Any"},"handler":1})",
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "event"},
      {R"({"event":"a b","handler":1})",
       "invalid args `event` for command `plugin:event|listen`: Event name must include only alphanumeric "
       "characters, `-`, `/`, `:` and `_`."},
      {R"({"event":"x","handler":"1"})",
       "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(f.call(f.local(), "plugin:event|listen", std::string(c.args))), c.error);

  // A page that has gone cannot subscribe any more.
  f.hub->remove_page(f.page);
  // The caller still carries the old page id. Only the failure is checked, not its wording.
  Answer gone = f.call(f.local(), "plugin:event|listen", R"({"event":"x","target":{"kind":"Any"},"handler":1})");
  EXPECT_FALSE(gone.ok);
}

TEST(Bridge, PageEmitReachesListeners) {
  Fixture f;
  f.call(f.local(), "plugin:event|listen", R"({"event":"quil://drag-drop","target":{"kind":"Any"},"handler":3})");
  Answer e = f.call(f.local(), "plugin:event|emit", R"({"event":"quil://drag-drop","payload":{"paths":["/a b"],"n":-2.5}})");
  ASSERT_TRUE(e.ok) << e.json;
  std::lock_guard l(f.mu);
  ASSERT_EQ(f.page_messages.size(), 1u);
  // The payload must arrive as it was sent, with key order and -2.5 intact. A substring is
  // searched because the message has other members around it.
  EXPECT_NE(f.page_messages[0].find(R"("payload":{"paths":["/a b"],"n":-2.5})"), std::string::npos)
      << f.page_messages[0];
}

TEST(EventHub, OrderKeptAcrossThreadsAndPages) {
  EventHub hub;
  std::mutex mu;
  std::vector<std::string> a, b;
  auto pa = hub.add_page([&](std::string m) { std::lock_guard l(mu); a.push_back(std::move(m)); });
  auto pb = hub.add_page([&](std::string m) { std::lock_guard l(mu); b.push_back(std::move(m)); });
  // Both pages use handler number 1, so the messages sent to them can be identical text and the
  // two vectors compared directly.
  hub.listen(pa, "n", 1);
  hub.listen(pb, "n", 1);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&hub, t] {
      // Each payload is [thread, counter], which lets the reader rebuild every thread's own order.
      for (int i = 0; i < kPerThread; ++i) hub.emit("n", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
    });
  for (auto& t : threads) t.join();
  // 4 × 2000 = 8000 messages. The vectors are read without mu because the emitting threads have
  // been joined.
  ASSERT_EQ(a.size(), 4u * kPerThread);
  // Both pages saw the same global order, and each thread's own order inside it.
  EXPECT_EQ(a, b);
  // The counter expected next from each thread. After [2,0], [0,0], [2,1] it holds {1, 0, 2, 0},
  // so a lost, repeated or swapped message of any thread shows up as a mismatch.
  int next[4] = {0, 0, 0, 0};
  std::uint64_t last_id = 0;
  for (const auto& m : a) {
    auto v = json::parse(m);
    ASSERT_TRUE(v.ok());
    std::uint64_t id = 0;
    int thread = -1, seq = -1;
    for (const auto& [k, x] : v->members()) {
      if (k == "id") id = x.as_unsigned();
      if (k == "payload") {
        thread = static_cast<int>(x.items()[0].as_unsigned());
        seq = static_cast<int>(x.items()[1].as_unsigned());
      }
    }
    // Ids must rise strictly along the delivery order and start above 0; gaps would be accepted.
    EXPECT_GT(id, last_id);
    last_id = id;
    // Guards the array index below: thread stays -1 when the message has no payload.
    ASSERT_GE(thread, 0);
    EXPECT_EQ(seq, next[thread]++);
  }
}

}  // namespace
}  // namespace quil::desktop
