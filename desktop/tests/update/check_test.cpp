/*
 * Runs check_for_update and update_check_loop against a local HTTPS server whose answers are set
 * per path, then compares the outcome, the requests the server saw, the events emitted and the
 * update kept in the AppHandle. Checker ties these together: its settings point at the server, and
 * its check() drives the coroutine on its own io_context until it ends. A route has to be set
 * before the check that needs it, because a path without one answers 404. The loop test changes
 * the answer from its wait hook, so the passes follow one another without sitting out the period.
 */
#include "update/check.hpp"

#include <gtest/gtest.h>

#include "state/payloads.hpp"

#include "https_server.hpp"
#include "update/install.hpp"
#include "update_fixture.hpp"
#include "util/log.hpp"

namespace quil::desktop::update {
namespace {

namespace asio = boost::asio;
using quil::desktop::test::HttpsServer;
using quil::desktop::test::RecordingEmitter;
using quil::desktop::test::RecordingNotifier;
using quil::desktop::test::Route;
using quil::desktop::test::run_to_end;

constexpr const char* kEndpoint = "/download/linux/latest.json";

// Builds a release body for linux-x86_64 alone. extra is pasted as it stands between the version
// and the platforms, so it must be whole JSON members with a trailing comma, such as "notes":"n",
// and the empty default adds nothing. Neither argument is escaped.
std::string release(const std::string& version, const std::string& extra = "") {
  return R"({"version":")" + version + R"(",)" + extra +
         R"("platforms":{"linux-x86_64":{"url":"https://127.0.0.1/dl","signature":"c2ln"}}})";
}

// Members are destroyed in reverse order, so app goes before the io_context its executor refers
// to, and the server goes last.
struct Checker {
  HttpsServer server;
  asio::io_context io;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  AppHandle app;

  // The key can be any text here: these tests check for releases and never get as far as verifying
  // a download.
  explicit Checker(std::string current = "1.4.0") {
    UpdaterSettings s;
    s.endpoint = server.url(kEndpoint);
    s.pubkey = "unused";
    s.current_version = std::move(current);
    // The certificate of the server comes from an authority made for the test, so the client has
    // to be given that root or the handshake would fail.
    s.http.extra_root_certificates = {server.ca_pem()};
    // Keeps the stalled server case short: the check gives up after about 400 ms instead of
    // holding up the test.
    s.http.read_timeout = std::chrono::milliseconds(400);
    app.pending_update = std::make_shared<PendingUpdate>(std::move(s));
    app.executor = io.get_executor();
    app.events = events;
    app.notifier = notifier;
  }
  // May be called several times on one Checker; the kept update and the recorded events carry over
  // from one call to the next.
  Outcome<std::optional<UpdateInfo>> check() { return run_to_end(io, check_for_update(app)); }
};

// A case gets its own Checker, so the request count, the events and the kept update start from
// nothing.
TEST(UpdateCheck, AnswersOfTheEndpoint) {
  struct Case {
    const char* what;
    std::string current;
    Route route;
    std::optional<std::string> error;  // a fragment of the failure
    // Empty with no error means a check that succeeded and found nothing newer.
    std::optional<UpdateInfo> found;
  };
  // The 500 case carries a valid, newer 9.0.0, so only the status can explain the refusal.
  // Versions compare without their leading v: v1.4.0 equals the current 1.4.0 and finds nothing,
  // while v1.5.0 is reported as 1.5.0. A pre-release sorts before its release, so 1.4.0-rc.1 is
  // offered 1.4.0. The chunked case cuts the JSON into pieces of 7 bytes, which the client must
  // join before parsing.
  const std::vector<Case> cases = {
      {"204: no update", "1.4.0", Route{204, ""}, {}, {}},
      {"404: no release", "1.4.0", Route{404, "absent", "text/plain"},
       "Could not fetch a valid release JSON from the remote", {}},
      {"500: no release", "1.4.0", Route{500, release("9.0.0")},
       "Could not fetch a valid release JSON from the remote", {}},
      {"a body that is not JSON", "1.4.0", Route{200, "<html>bonjour</html>", "text/html"}, "not JSON", {}},
      {"v1.4.0 is 1.4.0", "1.4.0", Route{200, release("v1.4.0")}, {}, {}},
      {"1.4.0 is newer than 1.4.0-rc.1", "1.4.0-rc.1", Route{200, release("1.4.0")}, {},
       UpdateInfo{"1.4.0", std::nullopt}},
      {"the name alias and notes", "1.4.0",
       Route{200, R"({"name":"v1.5.0","notes":"Nouveautés","url":"https://127.0.0.1/x","signature":"s"})"}, {},
       UpdateInfo{"1.5.0", "Nouveautés"}},
      {"a missing platform key", "1.4.0",
       Route{200, R"({"version":"1.5.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
       "linux-x86_64", {}},
      {"a release description in chunks", "1.4.0", Route{200, release("2.0.0"), "application/json", 7}, {},
       UpdateInfo{"2.0.0", std::nullopt}},
      {"a stalled server", "1.4.0", Route{200, "", "application/json", 0, true}, "HTTP error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Checker ck(c.current);
    ck.server.set(kEndpoint, c.route);
    auto r = ck.check();
    auto requests = ck.server.requests();
    // Exactly one request, for failures too: a check does not try again by itself.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The server records header names in lower case. A missing header reads as an empty string
    // here and fails the comparison.
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(requests[0].headers["user-agent"], kUserAgent);
    // A failed check is silent towards the page: the error goes to the caller and no event is
    // emitted.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
      EXPECT_TRUE(ck.events->events().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The value returned, the value kept and the event sent must agree, and when nothing is found
    // all three are absent.
    EXPECT_EQ(r.value(), c.found);
    EXPECT_EQ(ck.app.pending_update->info(), c.found);
    if (c.found)
      EXPECT_EQ(ck.events->payloads("update-available"),
                (std::vector<std::string>{update_info_json(*c.found).value()}));
    else
      EXPECT_TRUE(ck.events->events().empty());
    EXPECT_TRUE(ck.notifier->notifications().empty());  // the command shows no notification
  }
}

// A release served from a mirror: the endpoint answers with redirects, followed up to five
// times, to https addresses only, each with the updater's headers.
TEST(UpdateCheck, RedirectsAreFollowedFiveTimesAtMostAndOnlyToHttps) {
  struct Case {
    const char* what;
    // A chain of n redirects that is followed to its end makes n + 1 requests.
    int hops;              // redirects before the release
    std::string location;  // of the last redirect: "" for the next hop's path
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"one redirect, absolute", 1, "", {}},
      {"five redirects", 5, "", {}},
      {"six redirects", 6, "", "redirected more than 5 times"},
      {"to plain http", 1, "http://127.0.0.1:9/mirror/latest.json", "not https: http://127.0.0.1:9/mirror/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Checker ck;
    // kEndpoint -> /hop/1 -> /hop/2 ... -> /mirror/latest.json; the forms of Location vary.
    std::vector<std::string> paths = {kEndpoint};
    // For three hops the paths are kEndpoint, /hop/1, /hop/2 and /mirror/latest.json. That is hops
    // + 1 entries, so paths[i + 1] below stays in range.
    for (int i = 1; i < c.hops; ++i) paths.push_back("/hop/" + std::to_string(i));
    paths.push_back("/mirror/latest.json");
    // One status per redirect, enough for six hops; a longer case needs more entries here.
    const std::vector<unsigned> statuses = {302, 301, 307, 308, 303, 302};
    for (int i = 0; i < c.hops; ++i) {
      // With five redirects the forms are, in turn: absolute, path from the origin, without
      // scheme, bare name, and absolute again for the mirror.
      const std::string& next = paths[i + 1];
      std::string to = next;                                         // "/hop/2": from the origin
      if (i % 4 == 0) to = ck.server.url(next);                      // absolute
      // Dropping the six characters of "https:" leaves a reference that takes its scheme from the
      // page that redirected.
      if (i % 4 == 2) to = ck.server.url(next).substr(6);            // "//127.0.0.1:port/hop/3"
      // A bare name resolves only between neighbours under /hop/. When the next page is the
      // mirror, the path from the origin is kept instead.
      if (i % 4 == 3 && next.rfind("/hop/", 0) == 0) to = next.substr(5);  // "4", beside "/hop/3"
      // Comes last so that a location given by the case overrides whichever form was chosen above.
      if (i == c.hops - 1 && !c.location.empty()) to = c.location;
      ck.server.set(paths[i], Route{statuses[i], "", "text/plain", 0, false, {{"Location", to}}});
    }
    // Set for the failing cases as well, so that six redirects fail because of their number and
    // not because the last page is missing.
    ck.server.set("/mirror/latest.json", Route{200, release("2.0.0")});
    auto r = ck.check();
    const auto requests = ck.server.requests();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
      // The first request plus five followed redirects make six; the target of a sixth redirect
      // must not be asked for.
      EXPECT_LE(requests.size(), 6u);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), (UpdateInfo{"2.0.0", std::nullopt}));
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.hops + 1));
    EXPECT_EQ(requests.back().path, "/mirror/latest.json");
    for (const auto& q : requests) EXPECT_EQ(q.headers.at("accept"), "application/json");
  }
}

// One Checker goes through four answers: 1.5.0 is kept, a 503 leaves it there, 1.6.0 replaces it,
// and a 204 clears it.
TEST(UpdateCheck, AKeptUpdateIsReplacedByEachSuccessfulCheckAndKeptOnFailure) {
  Checker ck;
  ck.server.set(kEndpoint, Route{200, release("1.5.0")});
  ASSERT_TRUE(ck.check());
  ck.server.set(kEndpoint, Route{503, ""});
  EXPECT_FALSE(ck.check());
  EXPECT_EQ(ck.app.pending_update->info(), (UpdateInfo{"1.5.0", std::nullopt}));
  ck.server.set(kEndpoint, Route{200, release("1.6.0", R"("notes":"n",)")});
  ASSERT_TRUE(ck.check());
  EXPECT_EQ(ck.app.pending_update->info(), (UpdateInfo{"1.6.0", "n"}));
  // A check that finds nothing newer empties the slot, and there is nothing to install.
  ck.server.set(kEndpoint, Route{204, ""});
  auto none = ck.check();
  // Two layers are tested: the Outcome is a success, and the optional inside it is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  EXPECT_FALSE(ck.app.pending_update->info());
  // Uses the same app, so it sees the slot as the last check left it.
  auto install = run_to_end(ck.io, install_update(ck.app));
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Aucune mise à jour en attente");
  EXPECT_TRUE(ck.events->payloads("update-progress").empty());
}

// Six passes run in a row, with the wait hook called after each one, failed passes included.
TEST(UpdateCheck, LoopNotifiesOncePerVersionEmitsEveryPassAndWaitsThePeriodAfterEach) {
  Checker ck;
  // The failure counted below is logged at Info, which a plain warn filter would drop.
  log::set_filter(*log::Filter::parse("warn,quillbarrow::update=info"));
  log::CaptureSink cap;
  // 1.5.0 comes twice in a row, and 1.6.0 comes again after a pass that found nothing. Neither
  // repeat may notify a second time, so the loop has to remember the version it announced even
  // when the kept update has been cleared.
  const std::vector<Route> passes = {
      Route{200, release("1.5.0")}, Route{200, release("1.5.0")}, Route{500, ""},
      Route{200, release("1.6.0")}, Route{204, ""},                Route{200, release("1.6.0")},
  };
  std::size_t pass = 0;
  std::vector<std::chrono::steady_clock::duration> waits;
  ck.server.set(kEndpoint, passes[0]);
  LoopOptions options;
  // Stands in for the timer: it records the period asked for, sets the answer of the next pass
  // before the loop goes on, and returns false to end the loop. After the sixth pass, pass is 6,
  // no route is set and the loop stops.
  options.wait = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
    waits.push_back(d);
    ++pass;
    if (pass < passes.size()) ck.server.set(kEndpoint, passes[pass]);
    co_return pass < passes.size();
  };
  struct Done {};
  // Wraps the loop so that the awaitable given to run_to_end yields a value. It captures by
  // reference, so ck, options and the lambda itself must live until the run is over.
  auto loop = [&]() -> asio::awaitable<Done> {
    auto running = update_check_loop(ck.app, options);
    co_await std::move(running);
    co_return Done{};
  };
  auto looping = loop();
  run_to_end(ck.io, std::move(looping));
  // The filter is not tied to this test, so the default is put back for the tests that follow.
  log::set_filter(log::Filter());

  EXPECT_EQ(pass, passes.size());
  EXPECT_EQ(waits, std::vector<std::chrono::steady_clock::duration>(passes.size(), kCheckPeriod));
  const std::string body = " est disponible. Ouvrez l'application pour l'installer.";
  EXPECT_EQ(ck.notifier->notifications(), (std::vector<quil::desktop::test::Notification>{
                                       {"Mise à jour disponible", "Quillbarrow 1.5.0" + body},
                                       {"Mise à jour disponible", "Quillbarrow 1.6.0" + body},
                                   }));
  // Events, unlike notifications, repeat: four of the six passes found a release, so four payloads
  // are expected.
  EXPECT_EQ(ck.events->payloads("update-available"),
            (std::vector<std::string>{R"({"version":"1.5.0","notes":null})", R"({"version":"1.5.0","notes":null})",
                                      R"({"version":"1.6.0","notes":null})", R"({"version":"1.6.0","notes":null})"}));
  std::size_t failures = 0;
  for (const auto& r : cap.records())
    if (r.target == kLogTarget && r.message == "update check failed") {
      ++failures;
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_TRUE(r.field("error").has_value());
    }
  // Only the 500 pass counts as a failure; the 204 is a normal answer.
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(ck.app.pending_update->info(), (UpdateInfo{"1.6.0", std::nullopt}));
}

}  // namespace
}  // namespace quil::desktop::update
