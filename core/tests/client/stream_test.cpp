// The two sides of a direct transfer stream over the in-memory pipe, with real files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/client_test_support.hpp"
#include "client/direct.hpp"
#include "crypto/blake3.hpp"
#include "discovery/selection.hpp"
#include "records/frame.hpp"
#include "records/pipe.hpp"
#include "support/temp_dir.hpp"

namespace quil::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Already in canonical form, so it can be compared directly with what the receiver reports and
// used to locate the partial file.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The fixed seed makes the content repeatable: the same length gives the same bytes on each run,
// and a shorter string is a prefix of a longer one.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Records progress reports as pairs of position and total size. The lock is needed because the
// callback runs inside the transfer coroutine and not on the test thread; the tests read the list
// after the transfer has ended.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  // The returned callback holds a pointer to this object, so the object must outlive the transfer
  // and must not be moved meanwhile.
  Progress fn() {
    return [this](std::uint64_t a, std::uint64_t b) {
      std::lock_guard l(mu);
      list.emplace_back(a, b);
    };
  }
};

// One sender and one receiver on the two ends of a pipe.
struct Harness {
  test::Runtime rt;
  test::TempDir dir;
  // Built from dir, so it must stay declared after it. This only forms a path; a test that needs
  // the folder beforehand has to create it.
  fs::path downloads = dir / "downloads";
  std::shared_ptr<CoreClient> client;
  test::EventLog events;
  Calls sent, received;
  std::shared_ptr<PipeEnd> sender_end, receiver_end;
  // Written by the receiver's header callback on the runtime, so read it only after the receiver's
  // future has been collected. Empty means the callback was not reached.
  std::string header_seen;

  explicit Harness(EngineTuning tuning = {}) {
    client = test::bare_client(downloads, std::move(tuning));
    auto [a, b] = make_pipe(rt.executor());
    sender_end = a;
    receiver_end = b;
  }

  // Starts the receiving side and returns at once. Call it before send(), which blocks its caller
  // until the sender is done and needs somebody at the other end to answer the header.
  std::future<Result<ReceivedFile>> start_receiver() {
    return rt.spawn(receive_direct(*receiver_end, client, events.sink(), "peer",
                                   [this](const DirectHeader& h) { header_seen = h.transfer_id; }, received.fn()));
  }

  Status send(const fs::path& source, DirectHeader header) {
    auto file = discovery::FileSource(source).open();
    EXPECT_TRUE(file);
    auto progress = sent.fn();
    // The lambda is a temporary that lives until the end of the full expression. That is enough
    // here because run() returns the coroutine's result and so waits for it; with spawn() the
    // captures would dangle.
    return rt.run([&]() -> asio::awaitable<Status> {
      co_return co_await send_on_stream(*sender_end, header, *file, progress);
    }());
  }

  fs::path partial(const std::string& id = kId) const { return direct_partial_path(downloads, id); }
  void seed_partial(std::string_view bytes) {
    fs::create_directories(partial().parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a receiver looks for them.
    std::ofstream(partial(), std::ios::binary) << bytes;
  }
};

DirectHeader header_for(std::string name, std::uint64_t size, std::string id = kId) {
  return DirectHeader{std::move(id), std::move(name), size, std::nullopt, std::nullopt};
}

TEST(DirectStream, SendsAWholeFileAndPlacesIt) {
  Harness h;
  const std::string content = random_bytes(1'000'000);
  auto src = h.dir.write("src/photo.jpg", content);
  auto rx = h.start_receiver();
  ASSERT_TRUE(h.send(src, header_for("photo.jpg", content.size())));
  auto got = rx.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->path, h.downloads / "photo.jpg");
  EXPECT_EQ(test::read_file(got->path), content);
  EXPECT_FALSE(fs::exists(h.partial()));
  EXPECT_EQ(h.header_seen, kId);
  // A new client accepts without asking, so no incomingRequest comes before the start event.
  EXPECT_EQ(h.events.types_without_progress(), (std::vector<std::string>{"incomingStarted"}));
  ASSERT_FALSE(h.sent.list.empty());
  // A fresh send reports after its first chunk of 262144 bytes. Three such chunks make 786432, and
  // the remaining 213568 bring the last report to exactly 1000000.
  EXPECT_EQ(h.sent.list.front(), (std::pair<std::uint64_t, std::uint64_t>{262144, 1'000'000}));
  EXPECT_EQ(h.sent.list.back(), (std::pair<std::uint64_t, std::uint64_t>{1'000'000, 1'000'000}));
  ASSERT_FALSE(h.received.list.empty());
  EXPECT_EQ(h.received.list.back(), (std::pair<std::uint64_t, std::uint64_t>{1'000'000, 1'000'000}));
  // Positions must strictly rise: a repeated or falling value would mean that bytes were counted
  // twice or that an empty step was reported.
  for (std::size_t i = 1; i < h.received.list.size(); ++i) EXPECT_LT(h.received.list[i - 1].first, h.received.list[i].first);
}

// Byte 300000 lies inside the second chunk, which spans 262144 to 524288, so that chunk is sent
// only in part, 224288 bytes. The first one must still be read, since the digest covers the whole
// file and not just the part sent.
TEST(DirectStream, ResumesFromThePartialFileAndSendsOnlyTheRest) {
  Harness h;
  const std::string content = random_bytes(1'000'000);
  auto src = h.dir.write("src/big.bin", content);
  h.seed_partial(content.substr(0, 300'000));
  auto rx = h.start_receiver();
  ASSERT_TRUE(h.send(src, header_for("big.bin", content.size())));
  auto got = rx.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(test::read_file(got->path), content);
  // The first chunk is hashed but not sent; the second goes out from byte 300000.
  EXPECT_EQ(h.sent.list.front(), (std::pair<std::uint64_t, std::uint64_t>{524288, 1'000'000}));
  // The receiver read the header frame, 700000 content bytes and the digest, nothing more.
  auto header_frame = write_direct_header(header_for("big.bin", content.size()));
  EXPECT_EQ(h.receiver_end->consumed(), 4 + header_frame->size() + 700'000 + 32);
  // Its first progress report already counts the kept bytes.
  EXPECT_GT(h.received.list.front().first, 300'000u);
  // Progress counts positions in the whole file, so a resumed transfer also ends at the full size
  // and not at the 700000 bytes received.
  EXPECT_EQ(h.received.list.back().first, 1'000'000u);
}

// The partial holds 5019 bytes for a file of 5000. Cutting it to 5000 makes the offered offset
// equal to the size, so no content is left to send and neither side reports progress. The file is
// still checked and placed.
TEST(DirectStream, PartialLongerThanTheSizeIsCutAndNothingIsSent) {
  Harness h;
  const std::string content = random_bytes(5000);
  auto src = h.dir.write("src/a.bin", content);
  h.seed_partial(content + "junk beyond the end");
  auto rx = h.start_receiver();
  ASSERT_TRUE(h.send(src, header_for("a.bin", content.size())));
  auto got = rx.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(test::read_file(got->path), content);
  EXPECT_TRUE(h.sent.list.empty());
  EXPECT_TRUE(h.received.list.empty());
}

// With size 0 the offset equals the size from the start. The receiver must still create and place
// a file although no content byte arrives to trigger a write.
TEST(DirectStream, EmptyFile) {
  Harness h;
  auto src = h.dir.write("src/empty.txt", "");
  auto rx = h.start_receiver();
  ASSERT_TRUE(h.send(src, header_for("empty.txt", 0)));
  auto got = rx.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(fs::exists(got->path));
  EXPECT_EQ(fs::file_size(got->path), 0u);
}

TEST(DirectStream, KeptBytesThatDifferGiveChecksumMismatchAndDeleteThePartial) {
  Harness h;
  const std::string content = random_bytes(600'000);
  auto src = h.dir.write("src/a.bin", content);
  std::string wrong = content.substr(0, 1000);
  // One flipped bit among the 1000 kept bytes is enough. The sender hashes its own file from byte
  // 0 while the receiver hashes what it kept plus what arrives, so the digests differ although the
  // bytes sent are correct.
  wrong[10] ^= 1;
  h.seed_partial(wrong);
  auto rx = h.start_receiver();
  auto sent = h.send(src, header_for("a.bin", content.size()));
  ASSERT_FALSE(sent);
  // The receiver finds the mismatch, and its answer carries the text back, so both sides end with
  // the same message.
  EXPECT_EQ(sent.error().display(), "protocol error: checksum mismatch");
  auto got = rx.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "protocol error: checksum mismatch");
  // Keeping the partial would make the next attempt resume on the same wrong bytes and fail again;
  // once it is deleted, that attempt starts from 0.
  EXPECT_FALSE(fs::exists(h.partial()));
  EXPECT_FALSE(fs::exists(h.downloads / "a.bin"));
}

TEST(DirectStream, TransferIdFormsAreAcceptedAndUsedCanonically) {
  for (std::string form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    Harness h;
    const std::string content = random_bytes(1000);
    auto src = h.dir.write("src/a.bin", content);
    h.seed_partial(content.substr(0, 400));  // found under the canonical name
    auto rx = h.start_receiver();
    ASSERT_TRUE(h.send(src, header_for("a.bin", content.size(), form))) << form;
    auto got = rx.get();
    ASSERT_TRUE(got) << form;
    EXPECT_EQ(got->header.transfer_id, kId);
    EXPECT_EQ(h.header_seen, kId);
    EXPECT_EQ(test::read_file(got->path), content);
    // The id crosses the stream in the spelling the sender was given, so the header size is
    // computed with form and not with kId. The content read is 600 bytes because 400 were kept.
    EXPECT_EQ(h.receiver_end->consumed(), 4 + write_direct_header(header_for("a.bin", 1000, form))->size() + 600 + 32);
  }
}

TEST(DirectStream, AnIdThatIsNoUuidEndsTheReceiveAndNothingIsSent) {
  for (std::string bad : {"67e55044-10b1-426f-9247-bb680e5fe0c", "../../escape", "", "a/b"}) {
    Harness h;
    auto rx = h.start_receiver();
    h.rt.run([&]() -> asio::awaitable<void> {
      const DirectHeader header = header_for("a.bin", 10, bad);
      // Only the header is written, by hand. That is all the receiver needs to reject the id, and
      // it must do so without waiting for content.
      auto w = co_await write_frame(*h.sender_end, header);
      EXPECT_TRUE(w);
    }());
    auto got = rx.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "protocol error: invalid transfer id") << bad;
    // Nothing lies waiting for the sender, so the receiver ended without even a refusal frame. The
    // checks below show that the id was rejected before the header callback, the folder for
    // partial files and the first event.
    EXPECT_EQ(h.sender_end->pending(), 0u);
    EXPECT_TRUE(h.header_seen.empty());
    EXPECT_FALSE(fs::exists(h.downloads / ".quil-partial"));
    EXPECT_TRUE(h.events.events().empty());
  }
}

TEST(DirectStream, RefusalAndTimeoutReachTheSender) {
  struct Case {
    bool answer;  // answered no, or left waiting
    const char* reason;
  } cases[] = {{true, "refused"}, {false, "timeout"}};
  for (const auto& k : cases) {
    EngineTuning tuning;
    // Keeps the unanswered case short: the receiver gives up after 100 ms and reports timeout.
    tuning.approval_timeout = 100ms;
    Harness h(tuning);
    h.client->set_policy(AcceptPolicy::Ask);
    auto src = h.dir.write("src/a.bin", "abc");
    auto rx = h.start_receiver();
    // The coroutine lambdas are kept in variables: their captures must outlive the coroutine.
    auto sender = [&]() -> asio::awaitable<Status> {
      auto file = discovery::FileSource(src).open();
      const DirectHeader header = header_for("a.bin", 3);
      const Progress none;
      co_return co_await send_on_stream(*h.sender_end, header, *file, none);
    };
    // Spawned rather than sent through the harness, because the sender stays blocked until the
    // request is decided and this thread has to do the deciding.
    std::future<Status> tx = h.rt.spawn(sender());
    ASSERT_TRUE(h.events.wait_for_kind<CoreEvent::IncomingRequest>());
    auto req = h.events.of<CoreEvent::IncomingRequest>().front();
    EXPECT_EQ(req, (CoreEvent::IncomingRequest{kId, "peer", "a.bin", 3, TransferMode::Direct}));
    if (k.answer) {
      EXPECT_TRUE(h.client->answer_request(kId, false));
    }
    auto sent = tx.get();
    ASSERT_FALSE(sent);
    // Declined is a kind of its own, apart from protocol errors, and its reason tells a refusal by
    // the user from a timeout. The receiver's own result carries the same reason.
    EXPECT_TRUE(sent.error().is(ErrorKind::Declined));
    EXPECT_EQ(sent.error().reason(), k.reason);
    auto got = rx.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason(), k.reason);
    EXPECT_TRUE(h.client->approvals.lock()->empty());
    // Nothing may be left on disk for a transfer that was not accepted, and the event list below
    // shows that it was not announced as started either.
    EXPECT_FALSE(fs::exists(h.partial()));
    EXPECT_EQ(h.events.types_without_progress(), (std::vector<std::string>{"incomingRequest"}));
  }
}

TEST(DirectStream, AcceptedAfterAskingGoesOn) {
  Harness h;
  h.client->set_policy(AcceptPolicy::Ask);
  const std::string content = random_bytes(70'000);
  auto src = h.dir.write("src/a.bin", content);
  auto rx = h.start_receiver();
  // The answer needs its own thread because send() blocks this one until the transfer is over, and
  // the transfer cannot go on before the answer.
  std::thread answer([&] {
    // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
    ASSERT_TRUE(h.events.wait_for_kind<CoreEvent::IncomingRequest>());
    EXPECT_TRUE(h.client->answer_request(kId, true));
  });
  ASSERT_TRUE(h.send(src, header_for("a.bin", content.size())));
  answer.join();
  ASSERT_TRUE(rx.get());
  EXPECT_EQ(h.events.types_without_progress(), (std::vector<std::string>{"incomingRequest", "incomingStarted"}));
}

TEST(DirectStream, SenderEndingEarlyKeepsTheBytesForTheNextAttempt) {
  Harness h;
  auto rx = h.start_receiver();
  h.rt.run([&]() -> asio::awaitable<void> {
    const DirectHeader header = header_for("a.bin", 5000);
    {
      Status step1 = co_await write_frame(*h.sender_end, header);
      EXPECT_TRUE(step1) << step1.error().display();
    }
    // The accept frame has to be read before content is written, since its offset says where the
    // content must start.
    auto accept = co_await read_frame<DirectAccept>(*h.sender_end);
    EXPECT_TRUE(accept);
    EXPECT_EQ(accept->offset, 0u);
    std::string part = random_bytes(1000);
    {
      Status step2 = co_await h.sender_end->write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      EXPECT_TRUE(step2) << step2.error().display();
    }
    {
      // Ends the stream in an orderly way after 1000 of the 5000 announced bytes, so the receiver
      // meets the end of the stream where it still expects content.
      Status step3 = co_await h.sender_end->finish();
      EXPECT_TRUE(step3) << step3.error().display();
    }
  }());
  auto got = rx.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "protocol error: sender closed the stream early");
  // Unlike after a checksum mismatch, the partial stays: these bytes are incomplete but not known
  // to be wrong.
  EXPECT_EQ(fs::file_size(h.partial()), 1000u);

  // The next attempt with the same id is offered offset 1000.
  auto [a, b] = make_pipe(h.rt.executor());
  // The old ends may be replaced only because the first receiver has finished; it was handed a
  // reference to its end.
  h.sender_end = a;
  h.receiver_end = b;
  auto rx2 = h.start_receiver();
  h.rt.run([&]() -> asio::awaitable<void> {
    const DirectHeader header = header_for("a.bin", 5000);
    {
      Status step4 = co_await write_frame(*h.sender_end, header);
      EXPECT_TRUE(step4) << step4.error().display();
    }
    auto accept = co_await read_frame<DirectAccept>(*h.sender_end);
    EXPECT_TRUE(accept);
    EXPECT_EQ(accept->offset, 1000u);
    // The offset was all this attempt had to show. The reset ends the receiver's wait for the
    // remaining 4000 bytes, so its future below returns an error.
    h.sender_end->reset();
  }());
  EXPECT_FALSE(rx2.get());
}

// One byte too many or too few must be noticed. The announced size is what the receiver counts on,
// so the sender has to fail rather than send a different length.
TEST(DirectStream, SenderChecksTheFileAgainstTheAnnouncedSize) {
  struct Case {
    std::size_t actual;
    std::uint64_t announced;
    const char* error;
  } cases[] = {
      {300'001, 300'000, "protocol error: file grew while being sent"},
      {299'999, 300'000, "protocol error: file shrank while being sent"},
  };
  for (const auto& k : cases) {
    Harness h;
    auto src = h.dir.write("src/a.bin", random_bytes(k.actual));
    auto rx = h.start_receiver();
    auto sent = h.send(src, header_for("a.bin", k.announced));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), k.error);
    // The receiver may still be waiting for content or the digest; the reset ends that read so
    // that rx.get() returns.
    h.sender_end->reset();
    EXPECT_FALSE(rx.get());
  }
}

// A receiver scripted by hand: answers the header with `accept`, swallows the content and
// the digest, then answers with `result`.
TEST(DirectStream, SenderReadsTheReceiversAnswers) {
  struct Case {
    // An offset of 1001 is one past the end of the 1000-byte file, while 1000 is valid and means
    // that the receiver has everything. When a reason is set the transfer is declined, whatever
    // the offset says.
    DirectAccept accept;
    // Empty when the sender is expected to stop right after the accept frame, so that the script
    // neither reads content nor answers.
    std::optional<DirectResult> result;
    const char* error;
  } cases[] = {
      {{1001, std::nullopt}, std::nullopt, "protocol error: receiver asked for an offset past the end"},
      {{7, std::string("refused")}, std::nullopt, "transfer declined by the recipient (refused)"},
      {{0, std::nullopt}, DirectResult{false, std::nullopt}, "protocol error: receiver rejected the file"},
      {{0, std::nullopt}, DirectResult{false, std::string("disk full")}, "protocol error: disk full"},
      {{1000, std::nullopt}, DirectResult{true, std::nullopt}, nullptr},
  };
  for (const auto& k : cases) {
    Harness h;
    auto src = h.dir.write("src/a.bin", random_bytes(1000));
    auto receiver = [&]() -> asio::awaitable<void> {
          auto header = co_await read_frame<DirectHeader>(*h.receiver_end);
          EXPECT_TRUE(header);
          {
            Status step5 = co_await write_frame(*h.receiver_end, k.accept);
            EXPECT_TRUE(step5) << step5.error().display();
          }
          if (!k.result) co_return;
          // Room for the content after the offset plus the 32-byte digest: 1032 bytes for offset
          // 0, and 32 for offset 1000, where only the digest follows.
          std::vector<std::uint8_t> rest(1000 - k.accept.offset + 32);
          {
            Status step6 = co_await h.receiver_end->read_exact(rest);
            EXPECT_TRUE(step6) << step6.error().display();
          }
          {
            Status step7 = co_await write_frame(*h.receiver_end, *k.result);
            EXPECT_TRUE(step7) << step7.error().display();
          }
          {
            Status step8 = co_await h.receiver_end->finish();
            EXPECT_TRUE(step8) << step8.error().display();
          }
    };
    auto fake = h.rt.spawn(receiver());
    auto sent = h.send(src, header_for("a.bin", 1000));
    // Waits for the script to end before its captures go out of scope at the end of this loop
    // pass.
    fake.get();
    if (k.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().display(), k.error);
    } else {
      EXPECT_TRUE(sent) << sent.error().display();
      EXPECT_TRUE(h.sent.list.empty());  // nothing left to send: no progress call
    }
  }
}

TEST(DirectStream, ATakenNameGetsTheNumberedVariant) {
  Harness h;
  fs::create_directories(h.downloads);
  h.dir.write("downloads/report.pdf", "older");
  auto src = h.dir.write("src/report.pdf", "newer");
  auto rx = h.start_receiver();
  ASSERT_TRUE(h.send(src, header_for("report.pdf", 5)));
  auto got = rx.get();
  ASSERT_TRUE(got);
  // The number goes before the extension, so the file keeps its type. The check below shows that
  // the older file was not overwritten.
  EXPECT_EQ(got->path, h.downloads / "report (1).pdf");
  EXPECT_EQ(test::read_file(h.downloads / "report.pdf"), "older");
  EXPECT_EQ(test::read_file(got->path), "newer");
}

// ---- finish_incoming --------------------------------------------------------------------

TEST(FinishIncoming, TextsUpToOneMebibyteBecomeIncomingText) {
  // Three conditions must hold together: the kind is exactly text, the size is at most 1048576
  // bytes and the content is valid UTF-8. Failing one of them is no error; the transfer is then
  // reported as an ordinary completed file.
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::string content;
    bool text;
  } cases[] = {
      {"t.txt", "text", "Bonjour é", true},
      {"t.txt", "text", std::string(1048576, 'a'), true},
      {"t.txt", "text", std::string(1048577, 'a'), false},
      {"t.txt", "text", std::string("\xff\xfe bad"), false},
      {"t.txt", std::nullopt, "plain file", false},
      {"t.txt", "file", "other kind", false},
  };
  for (const auto& k : cases) {
    test::TempDir dir;
    test::EventLog log;
    auto path = dir.write(k.name, k.content);
    finish_incoming(log.sink(), dir.path(), kId, "peer", k.kind, path);
    auto events = log.events();
    // Exactly one event per transfer, either text or file. The check also guards the access to
    // events[0] in both branches.
    ASSERT_EQ(events.size(), 1u);
    if (k.text) {
      auto t = events[0].get<CoreEvent::IncomingText>();
      ASSERT_TRUE(t);
      EXPECT_EQ(t->text, k.content);
      EXPECT_EQ(t->from_device_id, "peer");
      // The event carries the whole text, so the file is removed; in the other branch the event
      // carries only the path, so the file must stay.
      EXPECT_FALSE(fs::exists(path));
    } else {
      auto c = events[0].get<CoreEvent::IncomingCompleted>();
      ASSERT_TRUE(c);
      EXPECT_EQ(c->path, path);
      EXPECT_TRUE(fs::exists(path));
    }
  }
}

TEST(FinishIncoming, EmptiedFoldersBelowTheDownloadDirectoryGoToo) {
  test::TempDir dir;
  test::EventLog log;
  auto downloads = dir / "dl";
  auto path = dir.write("dl/a/b/note.txt", "hi");
  dir.write("dl/keep.txt", "x");
  // Deleting note.txt empties b, and removing b empties a, so the clean-up climbs upwards folder
  // by folder. It must stop at the download directory itself.
  finish_incoming(log.sink(), downloads, kId, "peer", std::string("text"), path);
  EXPECT_FALSE(fs::exists(downloads / "a"));
  EXPECT_TRUE(fs::exists(downloads));
  // A folder that still holds something stays.
  auto second = dir.write("dl/c/d/note.txt", "hi");
  dir.write("dl/c/other.txt", "x");
  finish_incoming(log.sink(), downloads, kId, "peer", std::string("text"), second);
  // Here d is emptied and goes, but c still holds other.txt, which ends the climb there.
  EXPECT_FALSE(fs::exists(downloads / "c" / "d"));
  EXPECT_TRUE(fs::exists(downloads / "c" / "other.txt"));
}

}  // namespace
}  // namespace quil::client
