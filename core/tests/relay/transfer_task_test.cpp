// The transfer task, started as the live session starts it, against the test server.
#include "harness.hpp"

#include "relay/transfer_task.hpp"

namespace quil::relay::test {
namespace {

using E = CoreEvent;
namespace fs = std::filesystem;

// The task runs on the fixture's loop while the test body runs on its own thread, so a test waits
// for an event before it reads the recorder or the server's request counts.
class TransferTaskTest : public RelayFixture {
 protected:
  // Parses the server's own JSON record, so the id must have been seeded before.
  Transfer transfer_of(const std::string& id) {
    auto t = read_transfer(server.transfer(id)->dump());
    EXPECT_TRUE(t.ok());
    return *t;
  }
  void start(const std::string& id) {
    TransferTaskOptions o;
    o.download.first_retry_wait = 5ms;
    start_incoming_transfer(loop.io().get_executor(), client, transfer_of(id), events.sink(), o);
  }
  // Polls, because the final event can arrive before the id has left the set. A test that starts
  // the same id again must wait for this first.
  bool left_in_flight(const std::string& id) {
    return eventually([&] { return client->in_flight.lock()->count(id) == 0; });
  }
  std::string cancel_path(const std::string& id) { return "/v1/transfers/" + id + "/cancel"; }
  std::string blob_path(const std::string& id) { return "/v1/transfers/" + id + "/blob"; }
};

// No policy is set here, so this also relies on the one the fixture starts with.
TEST_F(TransferTaskTest, AcceptedWithoutAskingUnderAlways) {
  auto s = seed_relay(FileMeta{"doc.txt", 5, std::nullopt, std::nullopt, std::nullopt}, std::string("hello"));
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  const auto types = events.types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "incomingStarted");
  EXPECT_EQ(types.back(), "incomingCompleted");
  EXPECT_EQ(events.count<E::IncomingRequest>(), 0u);
  EXPECT_TRUE(left_in_flight(s.id));
}

TEST_F(TransferTaskTest, AskAnsweredNoCancelsOnTheServer) {
  client->set_policy(client::AcceptPolicy::Ask);
  auto s = seed_relay(FileMeta{"doc.txt", 5, std::nullopt, std::nullopt, std::nullopt}, std::string("hello"));
  start(s.id);
  // The request event shows that the task is waiting, so answer_request finds an approval to
  // settle and returns true.
  ASSERT_TRUE(events.wait_count<E::IncomingRequest>(1));
  const auto req = events.all<E::IncomingRequest>()[0];
  EXPECT_EQ(req.transfer_id, s.id);
  EXPECT_EQ(req.from_device_id, sender.device_id);
  EXPECT_EQ(req.name, "doc.txt");
  EXPECT_EQ(req.size, 5u);
  EXPECT_EQ(req.mode, TransferMode::Relay);
  EXPECT_TRUE(client->answer_request(s.id, false));
  ASSERT_TRUE(events.wait_count<E::IncomingDeclined>(1));
  // The whole list is compared, so a start reported before the answer would fail the test.
  EXPECT_EQ(events.types(), (std::vector<std::string>{"incomingRequest", "incomingDeclined"}));
  EXPECT_EQ(server.count("POST", cancel_path(s.id)), 1u);
  EXPECT_EQ((*server.transfer(s.id))["state"], "cancelled");
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 0u);
  EXPECT_TRUE(left_in_flight(s.id));
}

TEST_F(TransferTaskTest, AskAnsweredYesDownloads) {
  client->set_policy(client::AcceptPolicy::Ask);
  auto s = seed_relay(FileMeta{"doc.txt", 5, std::nullopt, std::nullopt, std::nullopt}, std::string("hello"));
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingRequest>(1));
  EXPECT_TRUE(client->answer_request(s.id, true));
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  const auto types = events.types();
  // The two waits above guarantee at least two events, so types[1] exists.
  EXPECT_EQ(types.front(), "incomingRequest");
  EXPECT_EQ(types[1], "incomingStarted");
  EXPECT_EQ(quil::test::read_file(downloads() / "doc.txt"), "hello");
}

TEST_F(TransferTaskTest, AnApprovalClosedWithoutAnswerDeclinesAndLeavesTheServerAlone) {
  client->set_policy(client::AcceptPolicy::Ask);
  auto s = seed_relay(FileMeta{"doc.txt", 5, std::nullopt, std::nullopt, std::nullopt}, std::string("hello"));
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingRequest>(1));
  // Another request for the same id replaces the entry, which closes the first wait.
  auto [ticket, rx] = client->register_approval(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingDeclined>(1));
  // Unlike an explicit no, a wait closed without an answer sends no cancel, so the server's record
  // is not cancelled by it.
  EXPECT_EQ(server.count("POST", cancel_path(s.id)), 0u);
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 0u);
  EXPECT_TRUE(left_in_flight(s.id));
  // The second registration belongs to the test, so the test removes it with the ticket it got.
  client->forget_approval(s.id, ticket);
}

TEST_F(TransferTaskTest, OwnDevicesAsksOnlyForOtherAccountsDevices) {
  client->set_policy(client::AcceptPolicy::OwnDevices);
  auto s = seed_relay(FileMeta{"own.txt", 3, std::nullopt, std::nullopt, std::nullopt}, std::string("own"));
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  EXPECT_EQ(events.count<E::IncomingRequest>(), 0u);
}

TEST_F(TransferTaskTest, MetadataForAnotherDeviceFails) {
  auto someone = make_identity();
  // The last argument makes another identity the recipient of the wrapped metadata, so this
  // device's key can't open it.
  auto s = seed_relay(FileMeta{"x.txt", 1, std::nullopt, std::nullopt, std::nullopt}, std::string("x"), someone.get());
  // Under Ask, a task that asked before it opened the metadata would show an incomingRequest in
  // the list checked below.
  client->set_policy(client::AcceptPolicy::Ask);
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingFailed>(1));
  const auto f = events.all<E::IncomingFailed>()[0];
  EXPECT_EQ(f.transfer_id, s.id);
  EXPECT_EQ(f.error, "cryptographic failure: metadata is not addressed to this device");
  EXPECT_EQ(events.types(), (std::vector<std::string>{"incomingFailed"}));
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 0u);
  EXPECT_NE((*server.transfer(s.id))["state"], "cancelled");
}

TEST_F(TransferTaskTest, ATextBecomesIncomingText) {
  const std::string text = "Bonjour,\nà demain";
  // The size counts bytes: in UTF-8 the à takes two, so the 17 characters are announced as 18. The
  // last field marks the content as a text, and the folder in the name shows below whether
  // anything was written to disk.
  auto s = seed_relay(FileMeta{"notes/Bonjour.txt", text.size(), std::string("text/plain"), std::nullopt,
                               std::string("text")},
                      text);
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingText>(1));
  const auto t = events.all<E::IncomingText>()[0];
  EXPECT_EQ(t.transfer_id, s.id);
  EXPECT_EQ(t.from_device_id, sender.device_id);
  EXPECT_EQ(t.text, text);
  EXPECT_EQ(events.count<E::IncomingCompleted>(), 0u);
  EXPECT_FALSE(fs::exists(downloads() / "notes"));
  EXPECT_EQ((*server.transfer(s.id))["state"], "completed");
}

TEST_F(TransferTaskTest, ADownloadFailureIsReportedAndTheIdCanStartAgain) {
  auto s = seed_relay(FileMeta{"late.bin", 4, std::nullopt, std::nullopt, std::nullopt});  // no blob yet
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingFailed>(1));
  EXPECT_EQ(events.all<E::IncomingFailed>()[0].error, "server returned 404 not_found: no blob");
  // The start is reported before the missing blob is noticed, so a failed download leaves both
  // events.
  EXPECT_EQ(events.types(), (std::vector<std::string>{"incomingStarted", "incomingFailed"}));
  // A start for an id still in flight does nothing, so without this wait the second start could be
  // dropped and the wait for completion would run out.
  ASSERT_TRUE(left_in_flight(s.id));

  // Sealed under the key already in the seeded metadata, with 4 bytes as announced.
  server.put_blob(s.id, seal_payload(s.key, "late"));
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  EXPECT_EQ(quil::test::read_file(downloads() / "late.bin"), "late");
}

TEST_F(TransferTaskTest, StartingTheSameIdTwiceWhileItRunsRunsOneTask) {
  // Ask holds the first task at its request, so it is still running when the other two starts
  // come.
  client->set_policy(client::AcceptPolicy::Ask);
  auto s = seed_relay(FileMeta{"once.txt", 4, std::nullopt, std::nullopt, std::nullopt}, std::string("once"));
  start(s.id);
  start(s.id);
  start(s.id);
  ASSERT_TRUE(events.wait_count<E::IncomingRequest>(1));
  // A missing event can't be waited for, so the pause gives a second task time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.count<E::IncomingRequest>(), 1u);
  EXPECT_TRUE(client->answer_request(s.id, true));
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.count<E::IncomingStarted>(), 1u);
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 1u);
}

}  // namespace
}  // namespace quil::relay::test
