/*
 * Tests how device A sends files and texts to device B, either over a direct connection or sealed
 * through the relay server. The first tests check the progress throttle, text trimming and batch
 * ids alone, with a clock moved by hand where time matters. The others run a send to its end on
 * the loop of a two-device fixture. They then judge it by the requests the test server recorded,
 * the payload as B opens it, B's events and the log line that marks a fallback to the relay.
 * Recorded requests pile up during a test, so a test that counts afresh clears them first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "relay/send_loops.hpp"
#include "discovery/naming.hpp"
#include "two_devices.hpp"
#include "util/log.hpp"

namespace quil::relay {
namespace {

using namespace std::chrono_literals;

// The function from fn() reads this object through its pointer, so the clock must outlive the
// throttle and stay where it is. Changing now takes effect on the next call. Starting at 100 s
// leaves room for steps backwards.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100s);
  ProgressThrottle::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressThrottle, PassesFinalAlwaysAndOthersEvery250ms) {
  // The rows share one throttle, so each depends on those before it. In running time they stand at
  // 0, 0, 249, 250, 350, 350, 600, 590, 580 and 840 ms. The last row shows that the final report
  // at 580 became the new reference point even though the clock had gone back: 840 is 260 ms after
  // it, but only 240 ms after the pass at 600.
  struct Step {
    std::chrono::milliseconds advance;
    bool final;
    bool passes;
  } steps[] = {
      {0ms, false, true},     // the first report of an item always passes
      {0ms, false, false},
      {249ms, false, false},  // 249 ms since the last pass
      {1ms, false, true},     // 250 ms
      {100ms, true, true},    // final: passes at once
      {0ms, false, false},    // ... and counts as a pass
      {250ms, false, true},
      {-10ms, false, false},  // the clock went backwards
      {-10ms, true, true},    // final passes even then
      {260ms, false, true},
  };
  FakeClock clock;
  ProgressThrottle throttle(clock.fn());
  int i = 0;
  for (const auto& s : steps) {
    // The clock moves before the question is asked, so a row's advance is the time since the row
    // above.
    clock.now += s.advance;
    EXPECT_EQ(throttle.allow(s.final), s.passes) << "step " << i;
    ++i;
  }
}

// The limit is inclusive: 9 ms after the first pass is refused and exactly 10 ms is let through.
TEST(ProgressThrottle, IntervalIsInjectable) {
  FakeClock clock;
  ProgressThrottle throttle(clock.fn(), 10ms);
  EXPECT_TRUE(throttle.allow(false));
  clock.now += 9ms;
  EXPECT_FALSE(throttle.allow(false));
  clock.now += 1ms;
  EXPECT_TRUE(throttle.allow(false));
}

// The reporter has to tell the final report by the done count reaching the total, since nothing
// else marks it. That is why 100 of 100 gets through 1 ms after the last pass. The report of 20 is
// dropped, not held back for later.
TEST(ProgressReporter, UpdatesThroughTheThrottleAndAlwaysTheLastReport) {
  FakeClock clock;
  auto throttle = std::make_shared<ProgressThrottle>(clock.fn());
  std::vector<std::uint64_t> updates;
  ProgressFn report = progress_reporter(throttle, [&](std::uint64_t b) { updates.push_back(b); });
  report(10, 100);  // first: passes
  clock.now += 100ms;
  report(20, 100);  // too soon
  clock.now += 200ms;
  report(30, 100);  // 300 ms since the last pass
  clock.now += 1ms;
  report(100, 100);  // final
  EXPECT_EQ(updates, (std::vector<std::uint64_t>{10, 30, 100}));
}

TEST(SendText, TrimAndLimits) {
  // The size limit applies to the trimmed text. The row with two spaces in front and a newline
  // behind is three bytes over the limit as given, yet it is accepted. Trimming also covers
  // Unicode spaces, so a text made only of such characters counts as empty.
  struct Case {
    std::string text;
    bool ok;
    std::string result_or_error;
  } cases[] = {
      {"hello", true, "hello"},
      {"  \t hello world \r\n", true, "hello world"},
      {"\xC2\xA0\xE3\x80\x80text\xE2\x80\x83", true, "text"},  // NBSP, ideographic and em spaces
      {"", false, "protocol error: empty text"},
      {" \n\r\t ", false, "protocol error: empty text"},
      {"\xE2\x80\xA8", false, "protocol error: empty text"},  // line separator only
      {std::string(kMaxTextBytes, 'a'), true, std::string(kMaxTextBytes, 'a')},
      {"  " + std::string(kMaxTextBytes, 'a') + "\n", true, std::string(kMaxTextBytes, 'a')},
      {std::string(kMaxTextBytes + 1, 'a'), false, "protocol error: text too long: send it as a file"},
  };
  for (const auto& c : cases) {
    auto r = trim_text_for_send(c.text);
    // This must stop the test on a mismatch, because the branches below read either the value or
    // the error of r. The printed text is cut to 40 bytes to keep the huge cases out of the
    // output.
    ASSERT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(*r, c.result_or_error);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(r.error().display(), c.result_or_error);
    }
  }
}

TEST(BatchId, IsAVersion4UuidAndFresh) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits of a random UUID. Upper case letters do not match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quil::relay

namespace quil::relay::test {
namespace {

// The same length and seed give the same bytes, so a failure can be repeated. Zero bytes occur in
// the content, so it has to be handled by length and not as a C string.
std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Info records of the send path are captured while it lives.
struct InfoLogs {
  // The filter is global to the logger. It lets info records through for the two send targets and
  // warnings for the rest. The destructor sets a default filter, not the one found before, so two
  // of these must not overlap: the first to go would cut off the other.
  InfoLogs() { log::set_filter(*log::Filter::parse("warn,quil_core::client=info,quil_core::relay=info")); }
  ~InfoLogs() { log::set_filter(log::Filter()); }
  // Returns copies, so the result stays usable while more records come in.
  std::vector<log::Record> named(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : cap.records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  log::CaptureSink cap;
};

// Must equal the logged message exactly. Tests that expect no fallback would still pass if the
// wording drifted apart; those that expect one line would then fail and show it.
constexpr std::string_view kFallback = "direct transfer unavailable, using relay";

using quil::test::RecordedRequest;

// A is always the sender here. The helpers read what the server recorded, so they are meant to be
// called after send() has returned.
class SendTest : public TwoDevices {
 protected:
  Result<SendOutcome> send(Device target, discovery::FileEntry item, SendRoute route,
                           std::optional<std::string> batch = std::nullopt, ProgressFn progress = {}) {
    // An empty progress function is replaced by one that does nothing, so what is handed on can
    // always be called.
    if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
    return loop.run(send_file(a.client, std::move(target), std::move(item), std::move(batch), std::move(progress), route));
  }

  // Bodies of the transfers the sender asked the server to create, in order.
  std::vector<nlohmann::json> created() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests_to("POST", "/v1/transfers")) out.push_back(r.json());
    return out;
  }
  // The direct path asks the server to create a transfer too, so the number of creations alone
  // does not show that the relay was used. A body without a mode is not counted.
  std::size_t created_relay() const {
    std::size_t n = 0;
    for (const auto& j : created()) n += j.value("mode", "") == "relay" ? 1 : 0;
    return n;
  }
  // Every PUT is taken to be a payload upload, whatever its path.
  std::vector<RecordedRequest> uploads() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  // The transfer id from the path of the one upload.
  std::string uploaded_id() const {
    // Used when a send failed and its result therefore holds no id. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value, hence the separate way out for an
    // empty list. From "/v1/transfers/abc/blob", 22 characters, the prefix of 14 and the ending of
    // 5 are cut, which leaves "abc".
    auto p = uploads();
    EXPECT_EQ(p.size(), 1u);
    if (p.empty()) return "";
    const std::string prefix = "/v1/transfers/";
    const std::string& path = p[0].path;
    return path.substr(prefix.size(), path.size() - prefix.size() - std::string("/blob").size());
  }
};

TEST_F(SendTest, SendingToThisDeviceFailsBeforeAnyRequest) {
  auto self = a.client->find_device(a.tokens.device_id);
  ASSERT_TRUE(self.ok());
  // Makes sure the list entry really is marked as this device, otherwise the refusals below would
  // prove nothing.
  ASSERT_TRUE(self->current);
  const auto path = dir.write("x.txt", "hello");
  // The refusal must not depend on the route, so all three are tried against one recorded request
  // list that stays empty to the end.
  for (auto route : {SendRoute::Auto, SendRoute::DirectOnly, SendRoute::RelayOnly}) {
    auto r = send(*self, entry_for(path), route);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.error().display(), "protocol error: cannot send to this same device");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendTest, BadRecipientKeyFailsBeforeAnyRequest) {
  // 31 bytes encode to valid base64url, so this key gets past the decoding and fails on its
  // length. The first case fails one step earlier, on the decoding itself.
  const std::vector<std::uint8_t> short_key(31, 7);
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {"not base64!", "cryptographic failure: invalid base64url"},
      {crypto::base64url_encode(short_key), "cryptographic failure: expected 32 bytes"},
      {"", "cryptographic failure: expected 32 bytes"},
  };
  const auto path = dir.write("x.txt", "hello");
  for (const auto& c : cases) {
    Device t = target_b();
    t.enc_public_key = c.key;
    // With Auto the direct path would come first, so this also shows that the key is checked
    // before anything is dialled or created.
    auto r = send(t, entry_for(path), SendRoute::Auto);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendTest, RelayOnlyUploadsTheEncryptedPayloadWithItsExactLength) {
  InfoLogs logs;
  // The sizes sit around the 65536-byte segment: an empty file, a short one, one byte less than a
  // segment, exactly one, and one byte more, which needs a second segment for a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    // Each round expects exactly one creation and one upload, so the requests of the round before
    // have to go.
    server.clear_requests();
    const std::string content = random_content(size, static_cast<unsigned>(size) + 1);
    const auto path = dir.write("data-" + std::to_string(size) + ".bin", content);
    auto item = entry_for(path);
    auto r = send(target_b(), item, SendRoute::RelayOnly, "batch-7");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->mode, TransferMode::Relay);

    auto bodies = created();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["mode"], "relay");
    EXPECT_EQ(bodies[0]["toDeviceId"], b.tokens.device_id);
    // The server is told the plain file size here, while the upload's Content-Length further down
    // is the longer sealed length. Mixing up the two would break one of these checks.
    EXPECT_EQ(bodies[0]["size"], size);
    EXPECT_EQ(bodies[0]["batchId"], "batch-7");

    auto up = uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].path, "/v1/transfers/" + r->transfer_id + "/blob");
    EXPECT_EQ(up[0].header("content-type").value_or(""), "application/octet-stream");
    EXPECT_EQ(up[0].header("content-length").value_or(""), std::to_string(relay_payload_length(size)));
    EXPECT_EQ(up[0].header("authorization").value_or(""), "Bearer " + a.tokens.access_token);

    auto blob = server.blob(r->transfer_id);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), relay_payload_length(size));
    // Looks for the first 32 plain bytes in the stored payload. Random content makes a chance
    // match practically impossible. The size check is needed because searching for the empty
    // string of the 0-byte case would succeed at position 0.
    if (size >= 32) {
      EXPECT_EQ(blob->find(content.substr(0, 32)), std::string::npos);
    }

    // Sealing is checked by the other side: the payload has to open on B and give back the same
    // bytes and metadata.
    auto opened = open_on_b(r->transfer_id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->plain, content);
    EXPECT_EQ(opened->meta.name, "data-" + std::to_string(size) + ".bin");
    EXPECT_EQ(opened->meta.size, size);
    EXPECT_EQ(opened->meta.mime, std::nullopt);
    EXPECT_EQ(opened->meta.modified_at, item.modified_at);
    EXPECT_EQ(opened->meta.kind, std::nullopt);
    // The metadata of the relay transfer is the one that was made for it, readable by B only.
    auto on_a = crypto::unwrap_metadata(a.identity->enc_secret(), bodies[0]["encryptedMeta"].get<std::string>());
    EXPECT_FALSE(on_a.ok());
    // A finished upload must not be followed by a cancel.
    EXPECT_EQ(server.count("POST", "/v1/transfers/" + r->transfer_id + "/cancel"), 0u);
  }
  // Covers all five rounds. RelayOnly goes to the relay by choice, so it must not be logged as a
  // fallback.
  EXPECT_TRUE(logs.named(kFallback).empty());
}

TEST_F(SendTest, AutoFallsBackToTheRelayWhenNoAddressAnswers) {
  InfoLogs logs;
  // 70000 bytes is more than one segment, so the relay copy is checked across a segment boundary:
  // 65536 bytes and then 4464.
  const std::string content = random_content(70000, 3);
  const auto path = dir.write("photo.jpg", content);
  auto r = send(target_b(), entry_for(path), SendRoute::Auto);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mode, TransferMode::Relay);

  auto lines = logs.named(kFallback);
  // Asserted, because the lines below index the first record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "quil_core::client");
  EXPECT_EQ(lines[0].field("device").value_or(""), "Desktop");
  // The reason for the fallback is kept in the log, since the send itself succeeds and returns no
  // error.
  EXPECT_EQ(lines[0].field("error").value_or(""), "protocol error: LAN connection timed out");

  EXPECT_EQ(created_relay(), 1u);
  auto opened = open_on_b(r->transfer_id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plain, content);
}

TEST_F(SendTest, DirectOnlyReturnsTheDirectFailureAndNeverUploads) {
  InfoLogs logs;
  const auto path = dir.write("photo.jpg", "abc");
  // The same target as in the fallback test above, so the route is what makes the difference: here
  // the failure is returned.
  auto r = send(target_b(), entry_for(path), SendRoute::DirectOnly);
  ASSERT_FALSE(r.ok());
  // No address of B answers: the direct attempt's own failure, as it is.
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(r.error().display(), "protocol error: LAN connection timed out");
  EXPECT_EQ(created_relay(), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(logs.named(kFallback).empty());
}

TEST_F(SendTest, DirectPathThatWorksCarriesTheItem) {
  HookLog hooks;
  // The receiver has to be running before the send starts, or the direct attempt would find nobody
  // to take the item.
  run_receiver_of(b, hooks);
  const std::string content = random_content(300000, 5);
  const auto path = dir.write("direct.bin", content);
  auto r = send(reachable_b(), entry_for(path), SendRoute::Auto);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mode, TransferMode::Direct);
  EXPECT_EQ(created_relay(), 0u);
  EXPECT_TRUE(uploads().empty());
  // The event comes from B's side and may arrive after A's send has returned, so the test waits
  // for it. The assertion also guards the access to the first element below.
  ASSERT_TRUE(b.events.wait_count<CoreEvent::IncomingCompleted>(1));
  auto done = b.events.all<CoreEvent::IncomingCompleted>();
  // Both sides must name the transfer by the same id.
  EXPECT_EQ(done[0].transfer_id, r->transfer_id);
  EXPECT_EQ(quil::test::read_file(done[0].path), content);
}

TEST_F(SendTest, RefusalOnTheDirectPathIsNotTriedOverTheRelay) {
  HookLog hooks;
  // With Ask, an incoming request waits for an answer instead of being accepted.
  b.client->set_policy(client::AcceptPolicy::Ask);
  // The user at B says no to every request.
  auto recorder = b.events.sink();
  auto client_b = b.client;
  auto& io = loop.io();
  // The receiver is built by hand here because its event sink has to be wrapped: it answers each
  // request and then passes the event on to the usual recorder.
  receivers_.push_back(std::make_unique<ReceiverRun>(
      io, b.client,
      [recorder, client_b, &io](CoreEvent e) {
        if (const auto* req = e.get<CoreEvent::IncomingRequest>()) {
          // Posting lets the event call return before the answer is given. The id is copied into
          // the handler, because req points into e, which is moved from right afterwards.
          asio::post(io, [client_b, id = req->transfer_id] { client_b->answer_request(id, false); });
        }
        recorder(std::move(e));
      },
      hooks.hooks(), fast()));
  InfoLogs logs;
  const auto path = dir.write("no.txt", "private");
  auto r = send(reachable_b(), entry_for(path), SendRoute::Auto);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Declined);
  // The reason decides what happens next. "refused" is the user's decision and ends the send,
  // while the "timeout" in the next test lets it go on over the relay.
  EXPECT_EQ(r.error().reason(), "refused");
  EXPECT_EQ(created_relay(), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(logs.named(kFallback).empty());
}

// A request nobody answered is also a decline, but not a decision against the item, so Auto still
// sends it through the relay and logs the decline as the cause.
TEST_F(SendTest, UnansweredDirectRequestFallsBackToTheRelay) {
  HookLog hooks;
  b.client->set_policy(client::AcceptPolicy::Ask);
  run_receiver_of(b, hooks);  // nobody answers: the direct side gives up after 200 ms
  InfoLogs logs;
  const std::string content = random_content(5000, 9);
  const auto path = dir.write("late.txt", content);
  auto r = send(reachable_b(), entry_for(path), SendRoute::Auto);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->mode, TransferMode::Relay);
  auto lines = logs.named(kFallback);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error").value_or(""), "transfer declined by the recipient (timeout)");
  EXPECT_EQ(created_relay(), 1u);
}

TEST_F(SendTest, UploadAnswered401IsNotRetriedAndCancelsTheTransfer) {
  quil::test::Fault f = quil::test::Fault::answer(401, R"({"error":"unauthorized","message":"token expired"})");
  // Limits the fault to the upload. Creating and cancelling the transfer use POST and are answered
  // normally.
  f.method = "PUT";
  server.add_fault(f);
  const auto path = dir.write("a.bin", random_content(1000, 1));
  auto r = send(target_b(), entry_for(path), SendRoute::RelayOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r.error().api_status(), 401);
  EXPECT_EQ(r.error().display(), "server returned 401 unauthorized: token expired");
  const std::string id = uploaded_id();
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + id + "/cancel"), 1u);
  // An expired token would normally suggest a refresh and a second try. For the upload neither may
  // happen: there is no refresh request and only one PUT.
  EXPECT_EQ(server.count("POST", "/v1/auth/refresh"), 0u);
  EXPECT_EQ(uploads().size(), 1u);
  auto t = server.transfer(id);
  ASSERT_TRUE(t.has_value());
  // Checks the server's own record as well, so the cancel was not just sent but took effect.
  EXPECT_EQ((*t)["state"], "cancelled");
}

TEST_F(SendTest, UploadServerErrorCancelsTheTransfer) {
  quil::test::Fault f = quil::test::Fault::answer(503, R"({"error":"unavailable","message":"full"})");
  f.method = "PUT";
  server.add_fault(f);
  // 200000 bytes make four segments, three full ones and 3392 bytes, so the failure is met by a
  // body of several pieces.
  const auto path = dir.write("a.bin", random_content(200000, 2));
  auto r = send(target_b(), entry_for(path), SendRoute::RelayOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "server returned 503 unavailable: full");
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + uploaded_id() + "/cancel"), 1u);
}

TEST_F(SendTest, OpenerFailureLeavesTheCreatedTransferAlone) {
  const auto path = dir.write("gone.bin", "soon gone");
  auto item = entry_for(path);
  // The entry is made while the file still exists, so the send starts with a valid size and only
  // finds out on opening that the file is gone.
  std::filesystem::remove(path);
  auto r = send(target_b(), item, SendRoute::RelayOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(created_relay(), 1u);
  EXPECT_TRUE(uploads().empty());
  // The id of the transfer is not known here, so any path with a cancel in it counts. The creation
  // was already sent, but as no upload began, none is cancelled.
  for (const auto& req : server.requests()) EXPECT_EQ(req.path.find("/cancel"), std::string::npos) << req.path;
}

TEST_F(SendTest, FileThatShrankFailsTheUploadAndCancels) {
  const auto path = dir.write("shrink.bin", random_content(100000, 4));
  auto item = entry_for(path);
  // The entry still says 100000 bytes while the file holds 50000. The upload's length was promised
  // from the entry, so the body ends too early and the request has to fail rather than pass as
  // complete.
  std::filesystem::resize_file(path, 50000);
  auto r = send(target_b(), item, SendRoute::RelayOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  // Only part of the message is compared, as the error comes up through the HTTP layer as kind
  // Http.
  EXPECT_NE(r.error().display().find("file shrank while being sent"), std::string::npos) << r.error().display();
  ASSERT_EQ(created_relay(), 1u);
  // The one created transfer was cancelled.
  std::size_t cancels = 0;
  for (const auto& req : server.requests()) cancels += req.path.find("/cancel") != std::string::npos ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
}

TEST_F(SendTest, ProgressCountsTheSealedBytes) {
  const auto path = dir.write("p.bin", random_content(100000, 6));
  // The callback may be called from a loop thread, so the list is guarded.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto r = send(target_b(), entry_for(path), SendRoute::RelayOnly, std::nullopt, [&](std::uint64_t d, std::uint64_t t) {
    std::lock_guard l(mu);
    seen.emplace_back(d, t);
  });
  ASSERT_TRUE(r.ok()) << r.error();
  // The counts are file bytes covered by the sealed segments, without the sealing overhead: 65536
  // after the first segment, then the other 34464 for 100000. The function is passed without a
  // throttle, so every report is seen.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{65536, 100000}, {100000, 100000}};
  EXPECT_EQ(seen, want);
}

TEST_F(SendTest, TextItemCarriesItsKind) {
  const auto path = dir.write("t.txt", "a note");
  auto item = entry_for(path);
  // Kind and name are taken from the entry, not worked out from the file: B sees "a note" although
  // the file is called t.txt.
  item.kind = "text";
  item.name = "a note";
  auto r = send(target_b(), item, SendRoute::RelayOnly);
  ASSERT_TRUE(r.ok()) << r.error();
  auto opened = open_on_b(r->transfer_id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->meta.kind, std::optional<std::string>("text"));
  EXPECT_EQ(opened->meta.mime, std::nullopt);
  EXPECT_EQ(opened->meta.name, "a note");
  EXPECT_EQ(opened->plain, "a note");
}

// ---- the send loops ----

struct LoopRecord {
  // Item indexes in the order the loop reported them. These vectors have no lock; the tests read
  // them after the loop has finished.
  std::vector<std::size_t> started;
  std::vector<std::pair<std::size_t, bool>> finished;
  std::vector<std::string> errors;
  std::vector<std::string> ids;
  // Guards last_bytes only, which is written from the progress callback.
  std::mutex mu;
  std::map<std::size_t, std::uint64_t> last_bytes;

  // The hooks keep a pointer to this record, so it must outlive the run that uses them.
  SendHooks hooks() {
    SendHooks h;
    h.started = [this](std::size_t i, const discovery::FileEntry&) { started.push_back(i); };
    h.finished = [this](std::size_t i, const discovery::FileEntry&, const Result<SendOutcome>& r) {
      finished.emplace_back(i, r.ok());
      if (r.ok())
        ids.push_back(r->transfer_id);
      else
        errors.push_back(r.error().display());
    };
    h.progress = [this](std::size_t i, const discovery::FileEntry&) {
      // Each item gets a throttle of its own. With a shared one, the first report of an item could
      // be swallowed because the item before it had just reported.
      return progress_reporter(std::make_shared<ProgressThrottle>(), [this, i](std::uint64_t bytes) {
        std::lock_guard l(mu);
        last_bytes[i] = bytes;
      });
    };
    return h;
  }
};

// Once a direct attempt of a batch found no address of the device that answered, the batch's
// later items go straight to the relay (one fallback, not one wait per item); an item after
// the device reports other addresses tries direct again, and so does the next batch.
TEST_F(SendTest, ABatchStopsDiallingADeviceThatDidNotAnswerUntilItsAddressesChange) {
  HookLog receiver_hooks;
  // B's receiver runs throughout, even while its listed address is dead, so items that go over the
  // relay are received as well.
  run_receiver_of(b, receiver_hooks);
  std::vector<discovery::FileEntry> items;
  for (int i = 0; i < 5; ++i)
    items.push_back(entry_for(dir.write("f" + std::to_string(i), random_content(2000 + i, 20 + i))));
  const std::string real_address = reachable_b().lan_addresses.front();
  const std::string dead_address = target_b().lan_addresses.front();
  // Before the fourth item the device reports where it really is, as a refreshed list would
  // say once it is back.
  auto point_b_to = [this](const std::string& address) {
    // Changes A's shared device list and not the target given to send_items. That target is a copy
    // holding the dead address, so the loop can only learn of the change by looking at the list
    // again.
    auto list = a.client->devices.write();
    for (auto& d : *list)
      if (d.id == b.tokens.device_id) d.lan_addresses = {address};
  };
  point_b_to(dead_address);
  {
    InfoLogs logs;
    LoopRecord rec;
    std::vector<TransferMode> modes;
    SendHooks hooks = rec.hooks();
    // Replaces the recording hook, so rec.started stays empty in this part.
    hooks.started = [&](std::size_t i, const discovery::FileEntry&) {
      // Index 3 is the fourth item. The hook must run before the item's route is chosen, otherwise
      // this item would still go to the relay.
      if (i == 3) point_b_to(real_address);
    };
    // The recording hook is copied out first and captured by value, because the wrapper takes its
    // place and still has to call it.
    auto finished = hooks.finished;
    hooks.finished = [&, finished](std::size_t i, const discovery::FileEntry& f, const Result<SendOutcome>& r) {
      finished(i, f, r);
      if (r.ok()) modes.push_back(r->mode);
    };
    auto counts = loop.run(send_items(a.client, target_b(), items, hooks));
    EXPECT_EQ(counts.sent, 5u) << (rec.errors.empty() ? "" : rec.errors.front());
    // Item 0 dials, fails and falls back. Items 1 and 2 skip the dialling. Item 3 sees the new
    // address and goes direct, and item 4 follows it.
    EXPECT_EQ(modes, (std::vector<TransferMode>{TransferMode::Relay, TransferMode::Relay, TransferMode::Relay,
                                                TransferMode::Direct, TransferMode::Direct}));
    // One direct attempt failed and waited its dialling limit: the first item's.
    EXPECT_EQ(logs.named(kFallback).size(), 1u);
  }
  // A new batch tries direct first.
  point_b_to(dead_address);
  {
    // A fresh capture in its own scope counts this batch from zero.
    InfoLogs logs;
    LoopRecord rec;
    auto counts = loop.run(send_items(a.client, target_b(), {items[0], items[1]}, rec.hooks()));
    EXPECT_EQ(counts.sent, 2u);
    // One line for two items: the new batch forgot the earlier failure and dialled once, then
    // remembered its own.
    EXPECT_EQ(logs.named(kFallback).size(), 1u);
  }
  // Every item of both batches arrived, by whichever path.
  EXPECT_TRUE(b.events.wait_count<CoreEvent::IncomingCompleted>(7));
}

// When the server does not answer create_transfer on the direct path, the item fails with
// that error at once: a relay upload would ask the same server first and wait as long.
TEST_F(SendTest, AServerThatDoesNotAnswerFailsTheItemWithoutTryingTheRelay) {
  HookLog receiver_hooks;
  run_receiver_of(b, receiver_hooks);
  {
    // A's client is built again with the same account and tokens, because the short read timeout
    // has to be set when the API client is made.
    Session s;
    s.server_url = server.url();
    s.user_id = a.tokens.user_id;
    s.device_id = a.tokens.device_id;
    s.access_token = a.tokens.access_token;
    s.refresh_token = a.tokens.refresh_token;
    s.access_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(a.tokens.expires_in);
    api::ApiOptions o;
    o.http.read_timeout = 300ms;
    a.api = api::ApiClient::from_session(std::move(s), std::nullopt, o);
    // The old endpoint is closed before start() makes a new one for A.
    a.client->endpoint.endpoint.close(0, "shutdown");
    start(a);
  }
  // Drops whatever the restart of A sent, so the counts below belong to this send.
  server.clear_requests();
  // The 3 s wait is ten times the 300 ms read timeout, so the client gives up first. The fault is
  // set to repeat, so a second creation for the relay would stall too instead of quietly
  // succeeding.
  server.add_fault(quil::test::Fault::wait(3s).on("POST", "/v1/transfers").repeat(2));
  InfoLogs logs;
  const auto path = dir.write("photo.jpg", "abc");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = send(reachable_b(), entry_for(path), SendRoute::Auto);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Http) << r.error().display();
  // One creation, and not a relay one, shows that the send stopped after the direct path's
  // request.
  EXPECT_EQ(created().size(), 1u);
  EXPECT_EQ(created_relay(), 0u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(logs.named(kFallback).empty());
  // Less than the server's wait, so the error came from the client's own timeout.
  EXPECT_LT(took, 2s);
}

TEST_F(SendTest, SendItemsSharesOneBatchIdAndGoesOnAfterAFailure) {
  std::vector<discovery::FileEntry> items;
  // The sizes are 1000, 1001 and 1002 bytes, so the progress totals below can be told apart.
  for (int i = 0; i < 3; ++i) items.push_back(entry_for(dir.write("f" + std::to_string(i), random_content(1000 + i, i))));
  std::filesystem::remove(dir / "f1");  // the second item cannot be opened
  LoopRecord rec;
  auto counts = loop.run(send_items(a.client, target_b(), items, rec.hooks(), SendRoute::RelayOnly));
  EXPECT_EQ(counts.sent, 2u);
  EXPECT_EQ(counts.failed, 1u);
  ASSERT_TRUE(counts.batch_id.has_value());
  EXPECT_EQ(rec.started, (std::vector<std::size_t>{0, 1, 2}));
  // The failed item is reported in its place, and the one after it is still sent.
  EXPECT_EQ(rec.finished, (std::vector<std::pair<std::size_t, bool>>{{0, true}, {1, false}, {2, true}}));
  ASSERT_EQ(rec.ids.size(), 2u);
  for (const auto& id : rec.ids) {
    auto t = server.transfer(id);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)["batchId"], *counts.batch_id);
  }
  // Every created transfer, the failed item's included, carried the same batch id.
  for (const auto& body : created()) EXPECT_EQ(body["batchId"], *counts.batch_id);
  // The last value is the whole file size, because the final report passes the throttle even when
  // the upload took less than its interval.
  EXPECT_EQ(rec.last_bytes[0], 1000u);
  EXPECT_EQ(rec.last_bytes[2], 1002u);
}

// A batch id is only made when there is more than one item. For a single file the field is left
// out of the request rather than sent as null.
TEST_F(SendTest, SendFilesWorkWithOneFileHasNoBatchIdAndUsesAuto) {
  InfoLogs logs;
  const auto path = dir.write("one.txt", "single");
  LoopRecord rec;
  auto counts = loop.run(send_files_work(a.client, target_b(), {path.string()}, rec.hooks()));
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->sent, 1u);
  EXPECT_FALSE(counts->batch_id.has_value());
  auto bodies = created();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("batchId"));
  EXPECT_EQ(logs.named(kFallback).size(), 1u);  // the direct path was tried first
}

TEST_F(SendTest, SendFilesWorkExpandsAFolderAndRefusesABadPath) {
  // b.jpg is written before a.jpg, so the expected order below shows that the entries are sorted
  // and not taken as created. The dot file must be left out, and names keep the folder in front.
  dir.write("album/b.jpg", "bbb");
  dir.write("album/a.jpg", "aa");
  dir.write("album/.hidden", "h");
  LoopRecord rec;
  std::vector<std::string> names;
  SendHooks hooks = rec.hooks();
  hooks.started = [&](std::size_t, const discovery::FileEntry& e) { names.push_back(e.name); };
  auto counts = loop.run(send_files_work(a.client, target_b(), {(dir / "album").string()}, hooks));
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(names, (std::vector<std::string>{"album/a.jpg", "album/b.jpg"}));
  EXPECT_EQ(counts->sent, 2u);
  EXPECT_TRUE(counts->batch_id.has_value());

  server.clear_requests();
  // A path that does not exist fails the whole call before anything is sent, unlike a file that
  // vanishes later, which only counts as one failed item.
  auto bad = loop.run(send_files_work(a.client, target_b(), {(dir / "missing").string()}, rec.hooks()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendTest, SendTextWorkSendsTheTrimmedTextAndLeavesNoStagingFile) {
  // Blanks are cut at both ends while the line break inside the text stays. No progress or hooks
  // are needed, as a text is a single item.
  auto r = loop.run(send_text_work(a.client, target_b(), "  Shopping list\nmilk\n\t", SendRoute::RelayOnly));
  ASSERT_TRUE(r.ok()) << r.error();
  auto opened = open_on_b(r->transfer_id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plain, "Shopping list\nmilk");
  EXPECT_EQ(opened->meta.kind, std::optional<std::string>("text"));
  // The title is made from the trimmed text, not from what was passed in.
  EXPECT_EQ(opened->meta.name, discovery::text_title("Shopping list\nmilk"));
  auto bodies = created();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("batchId"));
  const auto staging = a.downloads / ".quil-partial";
  // Checked first because is_empty throws for a path that does not exist. The directory itself may
  // stay; only the files in it have to be gone.
  ASSERT_TRUE(std::filesystem::is_directory(staging));
  EXPECT_TRUE(std::filesystem::is_empty(staging));
}

TEST_F(SendTest, SendTextWorkFailuresLeaveNoStagingFile) {
  auto self = a.client->find_device(a.tokens.device_id);
  ASSERT_TRUE(self.ok());
  // The text is valid, so this failure comes from the send itself and checks the cleanup after it.
  // The loop below covers texts refused for their content.
  auto r = loop.run(send_text_work(a.client, *self, "hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "protocol error: cannot send to this same device");
  EXPECT_TRUE(std::filesystem::is_empty(a.downloads / ".quil-partial"));

  // The second text is one byte over the limit.
  for (std::string text : {std::string(" \n "), std::string(kMaxTextBytes + 1, 'x')}) {
    auto refused = loop.run(send_text_work(a.client, target_b(), text));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol);
  }
  // Holds for all three failures, since nothing clears the list in between.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quil::relay::test
