/*
 * Sends files and texts from the signed-in app to a second device and checks what each send leaves
 * behind: history entries, history events, one summary notification and the creation requests seen
 * by the test server. A send has two stages: the call itself returns a refusal message, or nullopt
 * once the send is accepted, and the upload then ends on its own in Done or Failed. Tests
 * therefore check the returned value first, wait with all_finished(), and take a new history
 * snapshot before looking at the outcome. The fixture owns server and app, and start() may be
 * called again to replace the app while the account stays the same.
 */
#include "state/send.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

using namespace std::chrono_literals;
using quil::test::Fault;

// This device ("Bureau", receiver running) and "Portable", a device of the same account that
// runs nothing: every send goes through the relay.
class DesktopSend : public ::testing::Test {
 protected:
  TestServer server;
  std::unique_ptr<TestApp> app;
  quil::test::TempDir files;
  TestApp::Account me;

  void SetUp() override { start(false); }

  // Can run twice in one test. The second run passes the user id kept in me, so the new app joins
  // the account that already holds Portable, which is added only once.
  void start(bool window_visible) {
    app.reset();
    TestAppOptions o;
    o.window_visible = window_visible;
    app = std::make_unique<TestApp>(o);
    me = app->sign_in(server, "Bureau", me.user_id);
    if (portable_id.empty())
      portable_id = add_quiet_device(server, me.user_id, "Portable").device_id;
    auto started = app->start_receiver();
    // A failed ASSERT leaves only start(). From SetUp that also skips the test body, but a test
    // that calls start() itself would carry on.
    ASSERT_TRUE(started.ok() && *started);
  }

  // nullopt means accepted, not delivered: an upload that fails later shows only in the history
  // entry.
  std::optional<std::string> send_files(std::string device, std::vector<std::string> paths) {
    return app->run(send_files_to_device(app->handle, std::move(device), std::move(paths)));
  }
  std::optional<std::string> send_text(std::string device, std::string text) {
    return app->run(send_text_to_device(app->handle, std::move(device), std::move(text)));
  }
  // Failed counts as finished too, so callers still have to check the status. An empty history
  // gives true at once, hence the call comes after a send that has made its entries.
  bool all_finished() {
    return eventually(
        [&] {
          for (const auto& e : app->state->history_snapshot())
            if (e.status != TransferStatus::Done && e.status != TransferStatus::Failed) return false;
          return true;
        },
        15s);
  }
  // Bodies of the creation requests as the server recorded them; a request that was answered with
  // an error counts as well.
  std::vector<nlohmann::json> created_transfers() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests_to("POST", "/v1/transfers")) out.push_back(r.json());
    return out;
  }

  std::string portable_id;
};

TEST_F(DesktopSend, OneFile) {
  const auto a = files.write("a.txt", std::string(70000, 'a')).string();
  EXPECT_EQ(send_files("portable", {a}), std::nullopt);  // found by name, any ASCII case
  // The entry exists as soon as the call returns.
  auto h = app->state->history_snapshot();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].direction, TransferDirection::Out);
  EXPECT_EQ(h[0].name, "a.txt");
  EXPECT_EQ(h[0].device_name, "Portable");
  EXPECT_EQ(h[0].size, 70000u);
  ASSERT_TRUE(all_finished());
  // The earlier snapshot is a copy and does not follow the transfer, so it has to be taken again.
  h = app->state->history_snapshot();
  EXPECT_EQ(h[0].status, TransferStatus::Done);
  EXPECT_EQ(h[0].bytes, 70000u);
  EXPECT_EQ(h[0].mode, TransferMode::Relay);
  EXPECT_EQ(h[0].transfer_id, std::nullopt);
  // Entries reaching their final status does not prove that the summary has been posted, so it
  // gets a wait of its own.
  ASSERT_TRUE(app->notifier->wait_for(1));
  EXPECT_EQ(app->notifier->notifications(),
            (std::vector<Notification>{{"Quillbarrow", "1 fichier(s) envoyé(s) à Portable"}}));
  auto created = created_transfers();
  ASSERT_EQ(created.size(), 1u);
  // A file sent alone carries no batch id; ThreeFilesWhereTheSecondFails covers the case where one
  // is shared.
  EXPECT_FALSE(created[0].contains("batchId"));
  EXPECT_EQ(created[0]["toDeviceId"], portable_id);

  // pending, then active, then the progress and the end; the first event was pending.
  auto payloads = app->events->payloads("history");
  // The number of progress events is not fixed, so only the first two and the last are pinned. The
  // last must equal the JSON of the final entry.
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_NE(payloads[0].find(R"("status":"pending")"), std::string::npos);
  EXPECT_NE(payloads[1].find(R"("status":"active")"), std::string::npos);
  EXPECT_EQ(payloads.back(), *history_entry_json(h[0]));
}

TEST_F(DesktopSend, ThreeFilesWhereTheSecondFails) {
  const auto a = files.write("d/a.txt", "aaa").string();
  const auto b = files.write("d/b.txt", "bbbb").string();
  const auto c = files.write("d/c.txt", "ccccc").string();
  // The first upload is slowed down so that the second file is gone before its turn.
  server.add_fault(Fault::wait(300ms).on("POST", "/v1/transfers"));
  // The folder is passed rather than its files, and the entry names keep it: d/a.txt here, against
  // plain a.txt in OneFile.
  EXPECT_EQ(send_files("Portable", {(files / "d").string()}), std::nullopt);
  // Has to follow the call: b must be there when the folder is listed, or it would get no entry
  // that could fail.
  std::filesystem::remove(b);
  ASSERT_TRUE(all_finished());
  auto h = app->state->history_snapshot();
  ASSERT_EQ(h.size(), 3u);
  // Newest first: the entries were pushed a, b, c.
  EXPECT_EQ(h[2].name, "d/a.txt");
  EXPECT_EQ(h[1].name, "d/b.txt");
  EXPECT_EQ(h[0].name, "d/c.txt");
  EXPECT_EQ(h[2].status, TransferStatus::Done);
  // The failure in the middle must not stop the batch: c, sent after b, still ends in Done.
  EXPECT_EQ(h[1].status, TransferStatus::Failed);
  EXPECT_EQ(h[1].error, "I/O error: No such file or directory");
  EXPECT_EQ(h[0].status, TransferStatus::Done);
  ASSERT_TRUE(app->notifier->wait_for(1));
  // One summary covers the whole batch, 2 sent and 1 failed out of 3.
  EXPECT_EQ(app->notifier->notifications(),
            (std::vector<Notification>{{"Quillbarrow", "2 envoyé(s), 1 en échec vers Portable"}}));
  auto created = created_transfers();
  // Three and not two: a creation request is expected for b as well, although its file is gone.
  ASSERT_EQ(created.size(), 3u);
  ASSERT_TRUE(created[0].contains("batchId"));
  EXPECT_EQ(created[0]["batchId"], created[1]["batchId"]);
  EXPECT_EQ(created[0]["batchId"], created[2]["batchId"]);
  EXPECT_EQ(created[0]["batchId"].get<std::string>().size(), 36u);
}

TEST_F(DesktopSend, AllFailingToThisVeryDevice) {
  const auto a = files.write("a.txt", "a").string();
  const auto b = files.write("b.txt", "b").string();
  // The target is given by id here, not by name. The call accepts it, and the refusal arrives
  // later as the error of each entry.
  EXPECT_EQ(send_files(me.tokens.device_id, {a, b}), std::nullopt);
  ASSERT_TRUE(all_finished());
  for (const auto& e : app->state->history_snapshot()) {
    EXPECT_EQ(e.status, TransferStatus::Failed);
    EXPECT_EQ(e.error, "protocol error: cannot send to this same device");
  }
  ASSERT_TRUE(app->notifier->wait_for(1));
  EXPECT_EQ(app->notifier->notifications(),
            (std::vector<Notification>{{"Quillbarrow", "Échec de l'envoi de 2 fichier(s) à Bureau"}}));
}

TEST_F(DesktopSend, AVisibleWindowGetsNoSummary) {
  // Replaces the app made by SetUp, whose window was hidden.
  start(true);
  const auto a = files.write("a.txt", "a").string();
  EXPECT_EQ(send_files("Portable", {a}), std::nullopt);
  ASSERT_TRUE(all_finished());
  // An absence cannot be waited for, so a late notification gets 100 ms to turn up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app->notifier->notifications().empty());
}

TEST_F(DesktopSend, Refusals) {
  std::filesystem::create_directories(files / "empty");
  const auto a = files.write("a.txt", "a").string();
  struct Case {
    const char* what;
    std::string device;
    std::vector<std::string> paths;
    std::string message;
  };
  // In the last case a is a valid file, yet one missing path refuses the whole call; the empty
  // history checked below shows that a was not sent alone.
  const std::vector<Case> cases = {
      {"empty folder", "Portable", {(files / "empty").string()}, "Aucun fichier à envoyer (dossier vide ?)"},
      {"nothing at all", "Portable", {}, "Aucun fichier à envoyer (dossier vide ?)"},
      {"unknown device", "Tablette", {a}, "unknown device: Tablette"},
      {"missing path", "Portable", {a, (files / "nope").string()}, "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_files(c.device, c.paths), c.message);
  }
  EXPECT_EQ(send_text("Tablette", "x"), "unknown device: Tablette");
  EXPECT_EQ(send_text("Portable", " \n\t\r\n "), "Le texte est vide");
  EXPECT_TRUE(app->state->history_snapshot().empty());

  // Comes last because sending needs the running receiver: from here on every send is refused,
  // even with a valid device and file.
  app->stop_receiver();
  EXPECT_EQ(send_files("Portable", {a}), "Non connecté");
  EXPECT_EQ(send_text("Portable", "x"), "Non connecté");
  EXPECT_TRUE(app->state->history_snapshot().empty());
  EXPECT_TRUE(server.requests_to("POST", "/v1/transfers").empty());
}

TEST_F(DesktopSend, Texts) {
  // With "é" in front, the first line has 71 characters. The expected name is "é" plus 59 letters,
  // 60 characters but 61 bytes in UTF-8, so a cut that counted bytes would fail this case.
  const std::string long_line(70, 'l');
  // The limit applies to the trimmed text: two spaces, 1048576 letters and a newline make 1048579
  // bytes and still pass, while 1048577 letters are refused.
  const std::string mib(1048576, 'm');
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> refused;
    std::string name;
    std::string sent;  // the trimmed text
  };
  const std::vector<Case> cases = {
      {"short", "  bonjour à tous \n", std::nullopt, "bonjour à tous", "bonjour à tous"},
      {"first line of many, its carriage return dropped", "ligne un\r\nligne deux", std::nullopt, "ligne un",
       "ligne un\r\nligne deux"},
      {"long first line cut to 60 characters", "é" + long_line + "\nsuite", std::nullopt,
       "é" + long_line.substr(0, 59), "é" + long_line + "\nsuite"},
      {"exactly 1 MiB after trimming", "  " + mib + "\n", std::nullopt, mib.substr(0, 60), mib},
      {"one byte more", mib + "m", "Texte trop long : envoyez-le plutôt dans un fichier", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app->state->take_pending_send();
    // History builds up from case to case, so a refusal is checked by an unchanged count rather
    // than by an empty list.
    const auto before = app->state->history_snapshot().size();
    auto r = send_text("Portable", c.text);
    EXPECT_EQ(r, c.refused);
    if (c.refused) {
      EXPECT_EQ(app->state->history_snapshot().size(), before);
      continue;
    }
    auto e = app->state->history_snapshot().front();
    EXPECT_EQ(e.name, c.name);
    // Sizes are in bytes: "bonjour à tous" has 14 characters but a size of 15.
    EXPECT_EQ(e.size, c.sent.size());
    EXPECT_EQ(e.text, c.sent);
    ASSERT_TRUE(all_finished());
    e = app->state->history_snapshot().front();
    EXPECT_EQ(e.status, TransferStatus::Done);
    EXPECT_EQ(e.bytes, c.sent.size());
    EXPECT_EQ(e.mode, TransferMode::Relay);
  }
  // Texts are sent one by one without a batch, and nothing is left in the staging folder.
  for (const auto& t : created_transfers()) EXPECT_FALSE(t.contains("batchId"));
  // Five cases, one refused before any request: four creations.
  EXPECT_EQ(created_transfers().size(), 4u);
  const auto staging = app->downloads() / ".quil-partial";
  // Checked first because is_empty throws on a path that does not exist.
  ASSERT_TRUE(std::filesystem::is_directory(staging));
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  // The window is hidden here, so it is not visibility that holds the summary back: texts get
  // none, unlike files.
  EXPECT_TRUE(app->notifier->notifications().empty());
}

TEST_F(DesktopSend, AFailedTextSendLeavesNoStagingFile) {
  server.add_fault(Fault::answer(500, R"({"error":"boom","message":"down"})").on("POST", "/v1/transfers"));
  // Still nullopt, since the server's 500 is met only after the call has accepted the text.
  EXPECT_EQ(send_text("Portable", "hello"), std::nullopt);
  ASSERT_TRUE(all_finished());
  auto e = app->state->history_snapshot().front();
  EXPECT_EQ(e.status, TransferStatus::Failed);
  // Built from the status and both fields of the answer: 500, then "boom" from error and "down"
  // from message.
  EXPECT_EQ(e.error, "server returned 500 boom: down");
  EXPECT_TRUE(std::filesystem::is_empty(app->downloads() / ".quil-partial"));
}

}  // namespace
}  // namespace quil::desktop::test
