// The transfer commands' own part (the send operations are the state's): the pending send
// emptied by every send_files call, the refusals, and the answer to a waiting request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands {
namespace {

using desktop::test::TestApp;
using nlohmann::json;
using quil::test::TestServer;

// Each call is refused for its own reason, first without a session and then with one. send_files
// must drop the pending files in both halves, so that a failed send leaves none behind.
TEST(TransferCommands, RefusedSendsStillEmptyThePendingSend) {
  TestApp app(test::quiet_receiver());
  CommandRouter router(app.handle);
  test::Caller calls(router);

  app.state->replace_pending_send({"/tmp/a"});
  EXPECT_EQ(calls.call("send_files", R"({"deviceId":"x","files":["/tmp/a"]})").message(), "Non connecté");
  EXPECT_TRUE(app.state->pending_send_snapshot().empty());
  EXPECT_EQ(calls.call("send_text", R"({"deviceId":"x","text":"bonjour"})").message(), "Non connecté");
  EXPECT_EQ(calls.call("respond_transfer", R"({"transferId":"t","accept":true})").message(), "Non connecté");

  TestServer server;
  server.set_auto_events(false);
  app.sign_in(server);
  ASSERT_TRUE(app.start_receiver().ok());
  app.state->replace_pending_send({"/tmp/b"});
  // With a session the list itself is refused: an empty one gives the message for an empty folder.
  EXPECT_EQ(calls.call("send_files", R"({"deviceId":"This device","files":[]})").message(),
            "Aucun fichier à envoyer (dossier vide ?)");
  EXPECT_TRUE(app.state->pending_send_snapshot().empty());
  // Blanks and line breaks alone count as no text.
  EXPECT_EQ(calls.call("send_text", R"({"deviceId":"This device","text":" \n\t "})").message(), "Le texte est vide");
  EXPECT_EQ(calls.call("send_text", R"({"deviceId":"nobody","text":"x"})").message(), "unknown device: nobody");
  // A send refused before it begins leaves no history entry.
  EXPECT_TRUE(app.state->history_snapshot().empty());
}

TEST(TransferCommands, AWaitingRequestIsAnsweredOnce) {
  TestServer server;
  server.set_auto_events(false);
  TestApp app(test::quiet_receiver());
  app.sign_in(server);
  ASSERT_TRUE(app.start_receiver().ok());
  CommandRouter router(app.handle);
  test::Caller calls(router);
  auto client = app.current_client();
  ASSERT_TRUE(client);

  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  // The request is registered on the client directly, without a transfer, so the test itself holds
  // the waiting side.
  auto [ticket, answer] = client->register_approval(id);
  (void)ticket;
  const std::string args = json{{"transferId", id}, {"accept", false}}.dump();
  EXPECT_EQ(calls.call("respond_transfer", args).json, "null");
  // The first response used the request up, so the same arguments now find nothing to answer.
  EXPECT_EQ(calls.call("respond_transfer", args).message(), "Cette demande n'est plus en attente");
  // The response came before this wait and must still be delivered. The optional has to hold a
  // value, and that value is the refusal, false.
  auto got = app.run(answer.wait());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);

  // A request nobody waits for, and one whose waiting side has gone.
  EXPECT_EQ(calls.call("respond_transfer", R"({"transferId":"unknown","accept":true})").message(),
            "Cette demande n'est plus en attente");
  {
    auto [t2, dropped] = client->register_approval("0e1d2c3b-4a59-4867-8a7b-6c5d4e3f2a1b");
    (void)t2;
    // Forgetting takes the ticket of the registration as well as the id. From then on a response
    // is turned down exactly like one for an unknown id, though the test still holds the waiting
    // handle.
    client->forget_approval("0e1d2c3b-4a59-4867-8a7b-6c5d4e3f2a1b", t2);
  }
  EXPECT_EQ(calls.call("respond_transfer", R"({"transferId":"0e1d2c3b-4a59-4867-8a7b-6c5d4e3f2a1b","accept":true})")
                .message(),
            "Cette demande n'est plus en attente");
}

}  // namespace
}  // namespace quil::desktop::commands
