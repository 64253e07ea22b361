#include "host/bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "records/json.hpp"

namespace quil::desktop {
namespace {

// The router's stand-in: records what reaches it and answers as the real one would.
class RecordingRouter : public CommandDispatcher {
 public:
  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override {
    std::lock_guard l(mu);
    names.push_back(name);
    if (name == "echo") {
      respond(true, std::get<std::string>(payload.body));
    } else if (name == "twice") {
      respond(true, "1");
      respond(true, "2");
    } else {
      respond(false, json_string("Command " + name + " not found"));
    }
  }
  std::mutex mu;
  std::vector<std::string> names;
};

struct Answer {
  int calls = 0;
  bool ok = false;
  std::string json;
};

struct Fixture {
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  Bridge bridge{router, hub, AccessTable::standard(), AppInfo{"Quillbarrow", "0.3.0", "fr.vemo.quillbarrow"}};
  std::mutex mu;
  std::vector<std::string> page_messages;
  std::uint64_t page = hub->add_page([this](std::string m) {
    std::lock_guard l(mu);
    page_messages.push_back(std::move(m));
  });

  Caller local() const { return Caller{"main", CallOrigin::Local, page}; }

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

  Answer nf = f.call(f.local(), "Get_State");
  EXPECT_FALSE(nf.ok);
  EXPECT_EQ(error_text(nf), "Command Get_State not found");

  // A page from anywhere else reaches neither the router nor a plug-in.
  Caller remote{"main", CallOrigin::Remote, f.page};
  Answer r = f.call(remote, "echo");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(error_text(r), "Command echo not allowed by ACL");
  Answer rp = f.call(remote, "plugin:event|listen", R"({"event":"history","target":{"kind":"Any"},"handler":1})");
  EXPECT_EQ(error_text(rp), "Command plugin:event|listen not allowed by ACL");
  std::lock_guard l(f.router->mu);
  EXPECT_EQ(f.router->names, (std::vector<std::string>{"echo", "Get_State"}));
}

TEST(Bridge, PluginCommandsPassTheTable) {
  Fixture f;
  struct Case {
    std::string_view name;
    bool ok;
    std::string_view answer;  // JSON answer, or the error text
  };
  const Case cases[] = {
      {"plugin:app|version", true, "\"0.3.0\""},
      {"plugin:app|name", true, "\"Quillbarrow\""},
      {"plugin:app|identifier", true, "\"fr.vemo.quillbarrow\""},
      {"plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:app|exit", false, "Command plugin:app|exit not allowed by ACL"},
      {"plugin:dialog|open", false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:clipboard-manager|read_text", false, "Command plugin:clipboard-manager|read_text not allowed by ACL"},
      {"plugin:nothing", false, "Command plugin:nothing not allowed by ACL"},
      {"plugin:window|is_maximized", false, "Command plugin:window|is_maximized is not available in this program"},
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
  EXPECT_EQ(error_text(other), "Command plugin:app|version not allowed by ACL");
  std::lock_guard l(f.router->mu);
  EXPECT_TRUE(f.router->names.empty());
}

TEST(Bridge, EveryCallIsAnsweredOnce) {
  Fixture f;
  Answer a = f.call(f.local(), "twice");
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.json, "1");
}

TEST(Bridge, ListenDeliversEventsAsData) {
  Fixture f;
  Answer l = f.call(f.local(), "plugin:event|listen", R"({"event":"devices","target":{"kind":"Any"},"handler":7})");
  ASSERT_TRUE(l.ok) << l.json;
  EXPECT_EQ(l.json, "7");
  f.call(f.local(), "plugin:event|listen", R"({"event":"devices","target":{"kind":"Any"},"handler":9})");

  // A payload that would break out of script source text, were it pasted into it.
  std::string hostile = R"(["a \"quoted\" name </script><script>alert(1)</script>", "\u2028"])";
  f.hub->emit("devices", hostile);
  f.hub->emit("history", "{}");  // nobody listens: dropped

  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.page_messages.size(), 1u);
  auto m = json::parse(f.page_messages[0]);
  ASSERT_TRUE(m.ok()) << f.page_messages[0];
  std::string event, payload_name;
  std::vector<std::uint64_t> handlers;
  for (const auto& [k, v] : m->members()) {
    if (k == "event") event = v.text();
    if (k == "payload") payload_name = v.items().at(0).text();
    if (k == "handlers")
      for (const auto& h : v.items()) handlers.push_back(h.as_unsigned());
  }
  EXPECT_EQ(event, "devices");
  EXPECT_EQ(payload_name, "a \"quoted\" name </script><script>alert(1)</script>");
  EXPECT_EQ(handlers, (std::vector<std::uint64_t>{7, 9}));
}

TEST(Bridge, UnlistenAndArgumentRules) {
  Fixture f;
  f.call(f.local(), "plugin:event|listen", R"({"event":"session","target":{"kind":"Any"},"handler":1})");
  EXPECT_TRUE(f.call(f.local(), "plugin:event|unlisten", R"({"event":"session","eventId":1})").ok);
  f.hub->emit("session", "null");
  {
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.page_messages.empty());
  }
  struct Case {
    std::string_view args, error;
  };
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
  EXPECT_NE(f.page_messages[0].find(R"("payload":{"paths":["/a b"],"n":-2.5})"), std::string::npos)
      << f.page_messages[0];
}

TEST(EventHub, OrderKeptAcrossThreadsAndPages) {
  EventHub hub;
  std::mutex mu;
  std::vector<std::string> a, b;
  auto pa = hub.add_page([&](std::string m) { std::lock_guard l(mu); a.push_back(std::move(m)); });
  auto pb = hub.add_page([&](std::string m) { std::lock_guard l(mu); b.push_back(std::move(m)); });
  hub.listen(pa, "n", 1);
  hub.listen(pb, "n", 1);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < kPerThread; ++i) hub.emit("n", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(a.size(), 4u * kPerThread);
  // Both pages saw the same global order, and each thread's own order inside it.
  EXPECT_EQ(a, b);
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
    EXPECT_GT(id, last_id);
    last_id = id;
    ASSERT_GE(thread, 0);
    EXPECT_EQ(seq, next[thread]++);
  }
}

}  // namespace
}  // namespace quil::desktop
