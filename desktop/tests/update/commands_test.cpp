// check_update and install_update as the page calls them: through the real command router.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/router.hpp"
#include "https_server.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"
#include "update_fixture.hpp"

namespace quil::desktop::update {
namespace {

namespace asio = boost::asio;
using quil::desktop::test::HttpsServer;
using quil::desktop::test::Route;

// The io_context runs on a thread of its own, so that call() can block the test thread while a
// command makes progress.
struct Routed {
  HttpsServer server;
  asio::io_context io;
  // Keeps io.run() from returning while no command is pending. It is declared before runner
  // because the thread could otherwise find no work and end before the first dispatch.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Starts before app and router are built, and may do so because it touches only io, which
  // already exists.
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  AppHandle app;
  std::unique_ptr<commands::CommandRouter> router;

  Routed() {
    UpdaterSettings s;
    s.endpoint = server.url("/download/linux/latest.json");
    s.pubkey = "unused";
    s.current_version = "0.3.0";
    s.http.extra_root_certificates = {server.ca_pem()};
    s.executable = "/nonexistent/quillbarrow";
    app.pending_update = std::make_shared<PendingUpdate>(std::move(s));
    app.executor = io.get_executor();
    app.events = events;
    router = std::make_unique<commands::CommandRouter>(app);
  }
  // The guard has to go first, or run() would not return and the join would wait for ever. The
  // join comes before the members are destroyed, since destroying a thread that is still joinable
  // ends the process.
  ~Routed() {
    work.reset();
    runner.join();
  }
  // Turns the callback of the router into a blocking call: returns the success flag with the JSON
  // text, or false and "no answer" after 30 seconds.
  std::pair<bool, std::string> call(const std::string& name) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> answer;
    router->dispatch(name, InvokePayload{std::string("{}")}, [&](bool ok, std::string json) {
      // The notification is sent with the lock held, so call() cannot wake, return and destroy cv
      // while notify_all is still using it.
      std::lock_guard l(mu);
      answer.emplace(ok, std::move(json));
      cv.notify_all();
    });
    // Locked only after dispatch, since a callback run inside dispatch would need the same mutex.
    // The predicate covers an answer that arrived before the wait began.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return answer.has_value(); });
    return answer.value_or(std::pair<bool, std::string>{false, "no answer"});
  }
};

TEST(UpdateCommands, CheckAndInstallAnswerThePageThroughTheRouter) {
  Routed r;
  using Answer = std::pair<bool, std::string>;
  // Errors reach the page as JSON strings, hence the inner quotes; a check that finds nothing
  // answers with a JSON null.
  EXPECT_EQ(r.call("install_update"), (Answer{false, "\"Aucune mise à jour en attente\""}));
  EXPECT_TRUE(r.events->events().empty());

  r.server.set("/download/linux/latest.json", Route{204, ""});
  EXPECT_EQ(r.call("check_update"), (Answer{true, "null"}));

  // The flat form of a release, with url and signature at the top level instead of under
  // platforms. 0.4.0 is newer than the current 0.3.0, and the v is dropped from what the page
  // gets.
  r.server.set("/download/linux/latest.json",
               Route{200, R"({"version":"v0.4.0","notes":"Nouveautés","url":")" + r.server.url("/dl") +
                              R"(","signature":"c2ln"})"});
  EXPECT_EQ(r.call("check_update"), (Answer{true, R"({"version":"0.4.0","notes":"Nouveautés"})"}));
  EXPECT_EQ(r.events->payloads("update-available"),
            (std::vector<std::string>{R"({"version":"0.4.0","notes":"Nouveautés"})"}));

  r.server.set("/download/linux/latest.json", Route{404, ""});
  EXPECT_EQ(r.call("check_update"), (Answer{false, "\"Could not fetch a valid release JSON from the remote\""}));
  EXPECT_TRUE(r.app.pending_update->held());  // a failed check keeps what was found
}

// No route is set for /dl, so the server answers both downloads with 404.
TEST(UpdateCommands, AFailedDownloadKeepsTheUpdateForTheNextInstall) {
  quil::test::TempDir tmp;
  Routed r;
  const auto exe = tmp.write("bin/quillbarrow", "#!/bin/sh\n");
  // Changed in place through the shared pointer, so the router built earlier works with the same
  // settings.
  r.app.pending_update->settings.executable = exe;
  const auto key = test::make_signing_key(tmp.path(), "release");
  r.app.pending_update->settings.pubkey = key.setting;
  const auto release = tmp.write("release/quillbarrow", "#!/bin/sh\necho new\n");
  // Stored directly, without a check. The signature is a real one for the release file, which
  // leaves the download as the only step that can fail.
  r.app.pending_update->store(
      Update{"0.4.0", std::nullopt, std::nullopt, r.server.url("/dl"), test::sign_file(key, release)});
  using Answer = std::pair<bool, std::string>;
  EXPECT_EQ(r.call("install_update"), (Answer{false, "\"Download request failed with status: 404 Not Found\""}));
  EXPECT_TRUE(r.events->payloads("update-progress").empty());
  // The same update is still there: the next try downloads again instead of finding nothing.
  EXPECT_EQ(r.call("install_update"), (Answer{false, "\"Download request failed with status: 404 Not Found\""}));
  // Two requests show that the second try went back to the server.
  EXPECT_EQ(r.server.requests().size(), 2u);
  EXPECT_EQ(quil::test::read_file(exe), "#!/bin/sh\n");
}

}  // namespace
}  // namespace quil::desktop::update
