// The router's frame on a table of its own: name matching, where each kind of command runs,
// the first argument failure in parameter order, and one answer per call.
#include "commands/router.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

namespace quil::desktop::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers collected from a responder, with a wait for a number of them.
struct Answers {
  // Guards `got`: answers of task commands arrive on another thread than the one that reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> got;
  // The returned function keeps a pointer to this object, so the object must outlive the last
  // answer.
  InvokeResponder responder() {
    return [this](bool ok, std::string json) {
      std::lock_guard l(mu);
      got.emplace_back(ok, std::move(json));
      cv.notify_all();
    };
  }
  // Returns true as soon as `n` answers are there, even if there are more, and false after ten
  // seconds. A test that needs an exact number has to drain the tasks first and then count.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return got.size() >= n; });
  }
};

InvokePayload json_payload(std::string text) { return InvokePayload{std::move(text)}; }

// Runs an io_context on its own thread, standing in for the application's runtime.
struct RouterFrame : ::testing::Test {
  asio::io_context ioc;
  // Keeps `run()` from returning while no task is queued. It is declared before the thread so that
  // it already holds when the thread starts.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread runner{[this] { ioc.run(); }};
  std::atomic<int> bodies_run{0};
  std::atomic<std::thread::id> task_thread{};

  // The thread must be joined before the members it uses go away; destroying a joinable
  // `std::thread` would end the program.
  ~RouterFrame() override { drain(); }

  // Lets every task end: afterwards no answer can still come.
  void drain() {
    // Without the guard `run()` returns once the tasks already started have finished, and the join
    // waits for that. A second call does nothing, which the destructor relies on after a test has
    // drained by itself.
    work.reset();
    if (runner.joinable()) runner.join();
  }

  // Only the executor is set. That is enough for tables of this file's own and for looking up
  // names, and it leaves the state absent, which one test below needs.
  AppHandle handle() {
    AppHandle h;
    h.executor = ioc.get_executor();
    return h;
  }
};

TEST_F(RouterFrame, NamesMatchExactlyAndArgumentsFailInOrder) {
  std::vector<CommandEntry> table;
  auto* runs = &bodies_run;
  // The descriptors after the body stand in the order of its parameters after the handle: `first`
  // feeds the string, `second` the boolean.
  table.push_back(router_command(
      "pair", Receives::Nothing,
      [runs](AppHandle, std::string a, bool b) {
        ++*runs;
        return Reply::json("[\"" + a + "\"," + (b ? "true" : "false") + "]");
      },
      Text{"first"}, Flag{"second"}));
  CommandRouter router(handle(), std::move(table));

  struct Case {
    std::string name;
    InvokePayload payload;
    bool ok;
    std::string answer;
  };
  // With `{}` both keys are missing and with `{"first":1}` the second one is, yet only `first` is
  // reported. `second` is named only once `first` has passed. The answers are raw JSON here, hence
  // the outer quotes and the escaped ones inside.
  const std::vector<Case> cases = {
      {"pair", json_payload(R"({"first":"x","second":true})"), true, R"(["x",true])"},
      {"Pair", json_payload(R"({"first":"x","second":true})"), false, R"("Command Pair not found")"},
      {"pair ", json_payload("{}"), false, R"("Command pair  not found")"},
      {"pair", json_payload("{}"), false,
       R"("invalid args `first` for command `pair`: command pair missing required key first")"},
      {"pair", json_payload(R"({"first":1})"), false,
       R"("invalid args `first` for command `pair`: invalid type: integer `1`, expected a string")"},
      {"pair", json_payload(R"({"first":"x","second":"true"})"), false,
       R"("invalid args `second` for command `pair`: invalid type: string \"true\", expected a boolean")"},
      {"pair", InvokePayload{std::vector<std::uint8_t>{1, 2}}, false,
       R"("invalid args `first` for command `pair`: command pair expected a value for key first but the IPC call used a bytes payload")"},
  };
  for (const auto& c : cases) {
    // The counter runs on through all rows, so each row looks at its own difference: 1 for the
    // accepted call, 0 for a refusal.
    const int before = bodies_run;
    Answers answers;
    router.dispatch(c.name, c.payload, answers.responder());
    // Router commands and refusals answer before dispatch returns.
    ASSERT_EQ(answers.got.size(), 1u) << c.name;
    EXPECT_EQ(answers.got[0].first, c.ok) << c.answer;
    EXPECT_EQ(answers.got[0].second, c.answer);
    EXPECT_EQ(bodies_run - before, c.ok ? 1 : 0) << c.answer;
  }
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait; a
// reference to the caller's text could dangle by then.
boost::asio::awaitable<Reply> slow_echo(AppHandle app, std::string text, std::atomic<int>* runs) {
  ++*runs;
  asio::steady_timer t(app.executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return Reply::json("\"" + text + "\"");
}

TEST_F(RouterFrame, TaskCommandsRunOnTheRuntimeAndAnswerOnceEach) {
  std::vector<CommandEntry> table;
  auto* runs = &bodies_run;
  // The lambda is no coroutine itself: it only passes its captured pointer on as an argument, so
  // the running task does not depend on the lambda's captures.
  table.push_back(task_command(
      "echo", Receives::Nothing, [runs](AppHandle app, std::string t) { return slow_echo(app, t, runs); },
      Text{"text"}));
  CommandRouter router(handle(), std::move(table));

  Answers answers;
  const auto caller = std::this_thread::get_id();
  // Turns false if any answer comes on the dispatching thread. This includes the call with `7`:
  // for a task command even an argument failure is answered elsewhere.
  std::atomic<bool> off_caller{true};
  auto responder = [&](bool ok, std::string json) {
    if (std::this_thread::get_id() == caller) off_caller = false;
    answers.responder()(ok, std::move(json));
  };
  router.dispatch("echo", json_payload(R"({"text":"a"})"), responder);
  router.dispatch("echo", json_payload(R"({"text":"b"})"), responder);
  router.dispatch("echo", json_payload(R"({"text":7})"), responder);
  ASSERT_TRUE(answers.wait_for(3));
  // Three answers are already there; letting all tasks end first means that a surplus fourth one
  // would be counted too.
  drain();
  std::lock_guard l(answers.mu);
  ASSERT_EQ(answers.got.size(), 3u);
  // The order of arrival is not fixed, since the refused call does not wait 20 ms as the echoes
  // do, so the answers are compared without regard to order.
  std::multiset<std::string> texts;
  for (const auto& [ok, text] : answers.got) texts.insert(text);
  EXPECT_EQ(texts, (std::multiset<std::string>{
                       R"("a")", R"("b")",
                       R"("invalid args `text` for command `echo`: invalid type: integer `7`, expected a string")"}));
  EXPECT_EQ(bodies_run, 2);
  EXPECT_TRUE(off_caller);
}

TEST_F(RouterFrame, AStateCommandWithoutStateNamesTheParameter) {
  std::vector<CommandEntry> table;
  auto* runs = &bodies_run;
  // The entry asks for the state and takes no arguments, so the empty payload is in order and the
  // refusal can only come from the missing state.
  table.push_back(router_command(
      "needs_state", Receives::State, [runs](AppHandle) { ++*runs; return Reply::null(); }));
  CommandRouter router(handle(), std::move(table));
  Answers answers;
  router.dispatch("needs_state", json_payload("{}"), answers.responder());
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_NE(answers.got[0].second.find("`state`"), std::string::npos);
  EXPECT_NE(answers.got[0].second.find("`needs_state`"), std::string::npos);
  EXPECT_EQ(bodies_run, 0);
}

TEST_F(RouterFrame, TheRealTableHoldsTheThirtyCommands) {
  CommandRouter router(handle());
  const char* names[] = {"login", "logout", "reveal", "register", "get_state", "send_text", "open_link",
                         "send_files", "pick_files", "list_shares", "get_account", "pick_folder",
                         "remove_share", "check_update", "rename_device", "revoke_device", "set_autostart",
                         "delete_account", "install_update", "refresh_devices", "set_display_name",
                         "respond_transfer", "set_accept_policy", "test_notification", "set_shared_devices",
                         "clear_pending_send", "create_pairing_code", "redeem_pairing_code",
                         "change_download_dir", "remove_account_shares"};
  for (const char* n : names) EXPECT_TRUE(router.has(n)) << n;
  // With each listed name found, a size of 30 leaves no room for a command that the list does not
  // know. A new command has to be added to the list and to both counts.
  EXPECT_EQ(command_table().size(), 30u);
  EXPECT_FALSE(router.has("Get_State"));
  EXPECT_FALSE(router.has("get_state "));
}

// Five short local commands answer in the router, on the caller's thread; every other one is
// a task, so that none of them can hold the page's thread.
TEST_F(RouterFrame, TheRealTableRunsFiveCommandsInTheRouter) {
  const std::set<std::string> in_router = {"reveal", "open_link", "set_autostart", "test_notification",
                                           "clear_pending_send"};
  std::set<std::string> seen;
  for (const auto& e : command_table()) {
    SCOPED_TRACE(e.name);
    seen.insert(e.name);
    // An entry carries exactly one of the two functions, `run` or `start`, matching its `runs`
    // value.
    if (in_router.count(e.name)) {
      EXPECT_EQ(e.runs, Runs::InRouter);
      EXPECT_TRUE(e.run);
      EXPECT_FALSE(e.start);
    } else {
      EXPECT_EQ(e.runs, Runs::Task);
      EXPECT_TRUE(e.start);
      EXPECT_FALSE(e.run);
    }
  }
  // The table has 30 entries, so 30 different names mean that no name is there twice.
  EXPECT_EQ(seen.size(), 30u);
  // The loop above visits only what the table holds; this catches an expected name that is absent
  // from it.
  for (const auto& n : in_router) EXPECT_TRUE(seen.count(n)) << n;
}

}  // namespace
}  // namespace quil::desktop::commands
