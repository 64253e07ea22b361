// download_relay_payload against the test server with payloads sealed by the test.
#include "harness.hpp"

#include "relay/download.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

namespace quil::relay::test {
namespace {

namespace fs = std::filesystem;

// Common ground for the download tests: a sealed payload is put on the test server, `download`
// runs the coroutine to its end on the loop, and the recorder keeps the progress reports. The
// tests then judge a download by its result, by the requests and the transfer state the server
// saw, and by what is left in the download folder and its partial folder.
class DownloadTest : public RelayFixture {
 protected:
  struct Call {
    std::uint64_t bytes, total;
  };
  // Held while a report is stored, so the callbacks don't depend on the thread that calls them.
  // The tests read `calls` without it, but only after loop.run has returned.
  std::mutex mu;
  std::vector<Call> calls;

  // The callback captures `this`, so it must not be called after the fixture is gone.
  ProgressFn recorder() {
    return [this](std::uint64_t b, std::uint64_t t) {
      std::lock_guard l(mu);
      calls.push_back({b, t});
    };
  }

  // Takes the server's own JSON through the real reader, so the download gets its transfer as it
  // would from an answer. The id must exist on the server, because the lookup is dereferenced
  // unchecked.
  Transfer transfer_of(const std::string& id) {
    auto t = read_transfer(server.transfer(id)->dump());
    EXPECT_TRUE(t.ok());
    return *t;
  }

  Result<fs::path> download(const std::string& id, const crypto::Secret32& key, std::string name, std::uint64_t size,
                            DownloadOptions o = fast_retries()) {
    // The Transfer is a temporary that the download refers to. It lives until the end of this
    // whole expression, and loop.run returns only with the finished result, so it lasts long
    // enough.
    return loop.run(download_relay_payload(api, transfer_of(id), std::move(name), downloads(), recorder(), key, size, o));
  }

  // The later waits grow from the first one, so starting at 5 ms keeps every test that goes
  // through retries short.
  static DownloadOptions fast_retries() {
    DownloadOptions o;
    o.first_retry_wait = 5ms;
    return o;
  }

  // A transfer whose blob is `payload` (already sealed, maybe altered) for a meta size.
  Seeded seed_raw(std::uint64_t meta_size, const std::function<std::string(const crypto::Secret32&)>& payload) {
    // Seeded without content first, because the payload can be sealed only with the key that the
    // seeding returns.
    auto s = seed_relay(FileMeta{"x.bin", meta_size, std::nullopt, std::nullopt, std::nullopt});
    server.put_blob(s.id, payload(s.key));
    return s;
  }

  std::string blob_path(const std::string& id) { return "/v1/transfers/" + id + "/blob"; }

  // is_empty throws for a path that doesn't exist, so this can be asked only after a download has
  // come far enough to make the folder.
  bool partial_folder_empty() { return fs::is_empty(downloads() / ".quil-partial"); }

  // Answers the first `times` GET requests for the path with the status; later ones reach the
  // stored blob. The body's code and message reappear in the error's display text.
  quil::test::Fault status_fault(const std::string& path, unsigned status, int times) {
    quil::test::Fault f;
    f.method = "GET";
    f.path = path;
    f.status = status;
    f.body = R"({"error":"unavailable","message":"try later"})";
    f.times = times;
    return f;
  }
};

TEST_F(DownloadTest, StoresTheDecryptedContentAndCompletesTheTransfer) {
  // 136072 bytes: more than two times 64 KiB and no multiple of it, so the content is cut into
  // several segments and ends unevenly.
  const std::string content = pattern(2 * 65536 + 5000);
  auto s = seed_relay(FileMeta{"report.pdf", content.size(), std::nullopt, std::nullopt, std::nullopt}, content);
  auto r = download(s.id, s.key, "report.pdf", content.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, downloads() / "report.pdf");
  EXPECT_EQ(quil::test::read_file(*r), content);
  EXPECT_EQ((*server.transfer(s.id))["state"], "completed");
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + s.id + "/complete"), 1u);
  EXPECT_TRUE(partial_folder_empty());
  ASSERT_FALSE(calls.empty());
  // A report may repeat the value before it but never go back. The total is the full size from the
  // first report on, and the last report must reach it.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].bytes, calls[i].bytes);
  for (const auto& c : calls) EXPECT_EQ(c.total, content.size());
  EXPECT_EQ(calls.back().bytes, content.size());
}

TEST_F(DownloadTest, AnEmptyFileGivesAnEmptyFileAndOnlyZeroProgress) {
  auto s = seed_relay(FileMeta{"empty.txt", 0, std::nullopt, std::nullopt, std::nullopt}, std::string());
  // Sealing adds bytes even to empty content, so an empty file is still a real payload that has to
  // be fetched and opened.
  EXPECT_EQ(server.blob(s.id)->size(), 35u);
  auto r = download(s.id, s.key, "empty.txt", 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(*r));
  EXPECT_EQ(fs::file_size(*r), 0u);
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.total, 0u);
  }
}

TEST_F(DownloadTest, ServerErrorsAreRetriedWithGrowingWaitsAndLogged) {
  // The retry records are of level Info, so the filter must let that level through for the relay
  // target before the download starts.
  log::set_filter(*log::Filter::parse("warn,quil_core::relay=info"));
  log::CaptureSink cap;
  const std::string content = pattern(1000);
  auto s = seed_relay(FileMeta{"a.bin", content.size(), std::nullopt, std::nullopt, std::nullopt}, content);
  server.add_fault(status_fault(blob_path(s.id), 503, 3));
  DownloadOptions o;
  o.first_retry_wait = 20ms;
  const auto t0 = Clock::now();
  auto r = download(s.id, s.key, "a.bin", content.size(), o);
  const auto took = Clock::now() - t0;
  // Put back before the first ASSERT, since a failing ASSERT leaves the test at once and the
  // filter would stay set for the tests after it.
  log::set_filter(log::Filter());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(quil::test::read_file(*r), content);
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 4u);
  // The wait doubles from first_retry_wait: 20 + 40 + 80 = 140 ms for three failed tries. Only the
  // lower bound is checked, because a busy machine may take longer.
  EXPECT_GE(took, 20ms + 40ms + 80ms);

  std::vector<std::string> attempts;
  for (const auto& rec : cap.records()) {
    // The sink may catch other records as well; only the retry records are compared.
    if (rec.message != "relay download interrupted, retrying") continue;
    EXPECT_EQ(rec.level, log::Level::Info);
    EXPECT_EQ(rec.target, "quil_core::relay");
    EXPECT_EQ(rec.field("transfer").value_or(""), s.id);
    EXPECT_EQ(rec.field("error").value_or(""), "server returned 503 unavailable: try later");
    attempts.push_back(rec.field("attempt").value_or(""));
  }
  // Attempts count the failed tries from 1. The fourth try succeeded and left no such record.
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(DownloadTest, FourServerErrorsEndWithTheLastOne) {
  auto s = seed_relay(FileMeta{"a.bin", 10, std::nullopt, std::nullopt, std::nullopt}, pattern(10));
  // Four faults use up the first try and its three retries, so the fourth error becomes the result
  // and no fifth request is made.
  server.add_fault(status_fault(blob_path(s.id), 503, 4));
  auto r = download(s.id, s.key, "a.bin", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r.error().api_status(), 503);
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 4u);
  EXPECT_TRUE(partial_folder_empty());
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + s.id + "/complete"), 0u);
}

TEST_F(DownloadTest, ACutConnectionIsRetried) {
  const std::string content = pattern(70000);
  auto s = seed_relay(FileMeta{"a.bin", content.size(), std::nullopt, std::nullopt, std::nullopt}, content);
  quil::test::Fault f;
  f.method = "GET";
  f.path = blob_path(s.id);
  // One cut connection: the second GET is answered in full, and the file must then equal the
  // content, with nothing doubled or left over from the broken try.
  f.cut = true;
  server.add_fault(f);
  auto r = download(s.id, s.key, "a.bin", content.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(quil::test::read_file(*r), content);
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 2u);
}

TEST_F(DownloadTest, ErrorsThatAreNotRetried) {
  struct Case {
    const char* what;
    std::uint64_t meta_size;
    std::function<std::string(const crypto::Secret32&)> payload;
    ErrorKind kind;
    std::string display;
  };
  const std::string c = pattern(65536 + 100);
  // The same payload would fail the same way again, so each row must end after one GET. Damaged,
  // short or foreign payloads are Crypto errors; payloads that open properly but disagree with the
  // metadata are Protocol errors. How far they disagree decides the message: one byte too many is
  // a size that doesn't match, while 131172 bytes against 100 announced are `larger than
  // announced`.
  const Case cases[] = {
      {"payload one byte short", c.size(),
       [&](const crypto::Secret32& k) { auto p = seal_payload(k, c); p.pop_back(); return p; }, ErrorKind::Crypto,
       "cryptographic failure: relay payload truncated or corrupted"},
      {"payload one byte long", c.size(),
       [&](const crypto::Secret32& k) { return seal_payload(k, c) + "x"; }, ErrorKind::Crypto,
       "cryptographic failure: relay payload truncated or corrupted"},
      {"plaintext one byte shorter than announced", c.size() + 1,
       [&](const crypto::Secret32& k) { return seal_payload(k, c); }, ErrorKind::Protocol,
       "protocol error: relay payload size does not match metadata"},
      {"plaintext one byte longer than announced", c.size() - 1,
       [&](const crypto::Secret32& k) { return seal_payload(k, c); }, ErrorKind::Protocol,
       "protocol error: relay payload size does not match metadata"},
      {"a whole segment more than announced", 100,
       [&](const crypto::Secret32& k) { return seal_payload(k, pattern(2 * 65536 + 100)); }, ErrorKind::Protocol,
       "protocol error: relay payload larger than announced"},
      {"fewer bytes than the prefix", 0, [&](const crypto::Secret32&) { return std::string(10, 'a'); },
       ErrorKind::Crypto, "cryptographic failure: relay payload truncated"},
      {"sealed under another key", c.size(),
       [&](const crypto::Secret32&) { return seal_payload(crypto::Secret32::random(), c); }, ErrorKind::Crypto,
       "cryptographic failure: relay payload authentication failed"},
  };
  for (const auto& cs : cases) {
    calls.clear();
    auto s = seed_raw(cs.meta_size, cs.payload);
    auto r = download(s.id, s.key, "x.bin", cs.meta_size);
    ASSERT_FALSE(r.ok()) << cs.what;
    EXPECT_EQ(r.error().kind(), cs.kind) << cs.what;
    EXPECT_EQ(r.error().display(), cs.display) << cs.what;
    EXPECT_EQ(server.count("GET", blob_path(s.id)), 1u) << cs.what;
    EXPECT_TRUE(partial_folder_empty()) << cs.what;
    // All rows use this one name, so a file placed by mistake would fail the rows after it too.
    EXPECT_FALSE(fs::exists(downloads() / "x.bin")) << cs.what;
    EXPECT_NE((*server.transfer(s.id))["state"], "completed") << cs.what;
  }
}

// Payloads of several MiB go through the download in several batches, read, decrypted and
// written at once; every report must follow the writing of what it counts.
TEST_F(DownloadTest, AManyBatchPayloadArrivesWholeAndEachReportFollowsItsWrite) {
  // 3158073 bytes: three whole batches of 1 MiB and a rest.
  const std::string content = pattern(3 * 1024 * 1024 + 12345, 11);
  auto s = seed_relay(FileMeta{"big.bin", content.size(), std::nullopt, std::nullopt, std::nullopt}, content);
  // Repeats the download's naming of its partial file, the transfer id with `.relay` added. If the
  // two differed, the size lookup below would fail and count as 0.
  const fs::path partial = downloads() / ".quil-partial" / (s.id + ".relay");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (reported, in the file then)
  // Compares each report with the size of the partial file at that moment, so a report made before
  // its write shows up as larger than the file. A file that isn't there counts as 0 bytes, so even
  // the last report must come before the file is moved to its final name.
  ProgressFn checking = [&](std::uint64_t b, std::uint64_t) {
    std::error_code ec;
    const auto on_disk = fs::file_size(partial, ec);
    std::lock_guard l(mu);
    seen.emplace_back(b, ec ? 0 : on_disk);
  };
  // Called directly, because `download` would pass the recorder instead of the checking callback.
  auto r = loop.run(download_relay_payload(api, transfer_of(s.id), "big.bin", downloads(), checking, s.key,
                                           content.size(), fast_retries()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(quil::test::read_file(*r), content);
  ASSERT_GE(seen.size(), 4u);  // one per batch of 1 MiB, then the end
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i].first, seen[i].second) << "report " << i << " ahead of the file";
    if (i > 0) {
      EXPECT_LE(seen[i - 1].first, seen[i].first) << i;
    }
  }
  EXPECT_EQ(seen.back().first, content.size());
  EXPECT_TRUE(partial_folder_empty());
}

TEST_F(DownloadTest, FaultsInALaterBatchEndTheDownload) {
  const std::string c = pattern(3 * 1024 * 1024 + 777, 5);
  struct Case {
    const char* what;
    std::uint64_t meta_size;
    std::function<std::string(const crypto::Secret32&)> payload;
    std::string display;
  };
  // The faults lie where several batches are already in progress. They must end as they do in a
  // small payload: one GET, no file placed and an empty partial folder.
  const Case cases[] = {
      {"a flipped byte in the third MiB", c.size(),
       [&](const crypto::Secret32& k) {
         auto p = seal_payload(k, c);
         // Flips a single bit at offset 2597152 of the sealed payload, well after the first
         // batches, which are intact.
         p[2 * 1024 * 1024 + 500000] ^= 0x01;
         return p;
       },
       "cryptographic failure: relay payload authentication failed"},
      {"half the plaintext announced", c.size() / 2, [&](const crypto::Secret32& k) { return seal_payload(k, c); },
       "protocol error: relay payload larger than announced"},
      {"the last segment cut off", c.size(),
       [&](const crypto::Secret32& k) {
         auto p = seal_payload(k, c);
         // Nothing that remains is altered; only the end is missing, and that must be noticed too.
         p.resize(p.size() - 800);
         return p;
       },
       "cryptographic failure: relay payload truncated or corrupted"},
  };
  for (const auto& cs : cases) {
    // Reports left from the row before would be checked against this row's size, which may be only
    // half as large.
    calls.clear();
    auto s = seed_raw(cs.meta_size, cs.payload);
    auto r = download(s.id, s.key, "x.bin", cs.meta_size);
    ASSERT_FALSE(r.ok()) << cs.what;
    EXPECT_EQ(r.error().display(), cs.display) << cs.what;
    EXPECT_EQ(server.count("GET", blob_path(s.id)), 1u) << cs.what;
    EXPECT_TRUE(partial_folder_empty()) << cs.what;
    EXPECT_FALSE(fs::exists(downloads() / "x.bin")) << cs.what;
    // Good batches may be reported before the fault is found, but no report may pass the announced
    // size, even when the payload holds twice as much.
    for (const auto& call : calls) EXPECT_LE(call.bytes, cs.meta_size) << cs.what;
  }
}

// Cancelling while batches are read, decrypted and written ends the download soon, with
// no file placed and nothing completed.
TEST_F(DownloadTest, CancellingInTheMiddleOfTheBodyEndsTheDownload) {
  const std::string content = pattern(4 * 1024 * 1024, 3);
  // No blob is stored: the body comes from the fault's answer, sent in 40 pieces with 20 ms
  // pauses, close to 800 ms in all. A 1 MiB batch is complete after about ten pieces, which leaves
  // most of the body still to come when the cancel is sent.
  auto s = seed_relay(FileMeta{"slow.bin", content.size(), std::nullopt, std::nullopt, std::nullopt});
  quil::test::Fault slow = quil::test::Fault::answer(200, seal_payload(s.key, content), "application/octet-stream");
  slow.method = "GET";
  slow.path = blob_path(s.id);
  slow.body_pieces = 40;
  slow.piece_pause = 20ms;
  server.add_fault(slow);
  std::atomic<std::uint64_t> reported{0};
  ProgressFn watch = [&](std::uint64_t b, std::uint64_t) { reported = b; };
  auto strand = asio::make_strand(loop.io());
  asio::cancellation_signal cancel;
  // co_spawn passes a default-made value along with an exception, and optional provides one
  // without asking it of Result. The inner coroutine is taken by value, so it lives in the frame
  // of the one that awaits it.
  auto wrapped = [](asio::awaitable<Result<fs::path>> inner) -> asio::awaitable<std::optional<Result<fs::path>>> {
    co_return co_await std::move(inner);
  };
  const Transfer transfer = transfer_of(s.id);  // the download keeps a reference to it
  auto downloading =
      download_relay_payload(api, transfer, "slow.bin", downloads(), watch, s.key, content.size(), fast_retries());
  auto done = asio::co_spawn(strand, wrapped(std::move(downloading)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits for the first report, so that the cancel meets a download already writing; the limit
  // keeps a stalled one from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (reported == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_GT(reported.load(), 0u) << "no batch was written before the cancel";
  // A cancellation signal isn't thread-safe, so it is emitted on the strand the coroutine runs on
  // and can't overlap with it.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  // get alone would block for good if the cancel had no effect.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // A cancelled download may end with a failed result or by throwing operation_aborted; either is
  // accepted.
  try {
    auto r = done.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_LT(reported.load(), content.size());
  EXPECT_FALSE(fs::exists(downloads() / "slow.bin"));
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + s.id + "/complete"), 0u);
}

TEST_F(DownloadTest, AMissingBlobEndsAtOnce) {
  auto s = seed_relay(FileMeta{"a.bin", 10, std::nullopt, std::nullopt, std::nullopt});  // no blob stored
  auto r = download(s.id, s.key, "a.bin", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Api);
  EXPECT_EQ(r.error().api_status(), 404);
  // A 404 is final, unlike the 503 of the tests above: one request and no retry.
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 1u);
  EXPECT_TRUE(partial_folder_empty());
}

TEST_F(DownloadTest, NeverOverwritesAnExistingFile) {
  // The wanted name and its first alternative are both taken, so the search must go on to `(2)`.
  // The number goes before the extension, and neither old file may change.
  std::ofstream(downloads() / "report.pdf") << "the old one";
  std::ofstream(downloads() / "report (1).pdf") << "the old copy";
  auto s = seed_relay(FileMeta{"report.pdf", 3, std::nullopt, std::nullopt, std::nullopt}, std::string("new"));
  auto r = download(s.id, s.key, "report.pdf", 3);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, downloads() / "report (2).pdf");
  EXPECT_EQ(quil::test::read_file(*r), "new");
  EXPECT_EQ(quil::test::read_file(downloads() / "report.pdf"), "the old one");
  EXPECT_EQ(quil::test::read_file(downloads() / "report (1).pdf"), "the old copy");
}

TEST_F(DownloadTest, FoldersOfTheNameAreMadeBelowTheDownloadDirectory) {
  auto s = seed_relay(FileMeta{"../a\\b/../c.txt", 2, std::nullopt, std::nullopt, std::nullopt}, std::string("hi"));
  auto r = download(s.id, s.key, "../a\\b/../c.txt", 2);
  ASSERT_TRUE(r.ok()) << r.error();
  // The `..` parts are dropped, not resolved, and a backslash separates folders like a slash.
  // Resolving the name would have led to `../a/c.txt`, outside the download folder.
  EXPECT_EQ(*r, downloads() / "a" / "b" / "c.txt");
  EXPECT_EQ(quil::test::read_file(*r), "hi");
}

TEST_F(DownloadTest, AnIdWithSeparatorsKeepsThePartialFileInsideThePartialFolder) {
  const std::string content = pattern(4 * 65536);
  // Built step by step instead of through seed_relay, because the transfer needs an id of the
  // test's own choosing.
  auto wrapped = crypto::wrap_metadata(identity->enc_public_key(), FileMeta{"p.bin", content.size(), {}, {}, {}});
  ASSERT_TRUE(wrapped.ok());
  TestServer::TransferSeed t;
  t.id = "../..\\evil/../id";
  t.from_device_id = sender.device_id;
  t.to_device_id = me.device_id;
  t.state = "uploaded";
  t.size = content.size();
  t.encrypted_meta = wrapped->encrypted_meta;
  const auto id = server.add_transfer(t);
  // If the server changed the id, the rest would pass without ever trying the separators.
  ASSERT_EQ(id, t.id);
  server.put_blob(id, seal_payload(wrapped->file_key, content));
  // A late answer, so that the partial file (made before the request) can be seen.
  quil::test::Fault slow;
  slow.method = "GET";
  slow.delay = 300ms;
  server.add_fault(slow);
  std::mutex seen_mu;
  std::set<std::string> seen;  // names seen in the partial folder while downloading
  std::atomic<bool> stop{false};
  // Looks every 10 ms, so about thirty times during the 300 ms delay. Until the folder exists, the
  // iterator only sets `ec` and the loop has nothing to visit.
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(downloads() / ".quil-partial", ec)) {
        std::lock_guard l(seen_mu);
        seen.insert(e.path().filename().string());
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = loop.run(download_relay_payload(api, transfer_of(id), "p.bin", downloads(), recorder(), wrapped->file_key,
                                           content.size(), fast_retries()));
  // Stopped and joined before the first ASSERT: a failing one returns from the test, and
  // destroying a thread that is still joinable ends the program. After the join, `seen` can be
  // read without its lock.
  stop = true;
  watcher.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // Of `../..\evil/../id` only the last part goes into the file name.
  EXPECT_EQ(seen, (std::set<std::string>{"id.relay"}));
  EXPECT_EQ(quil::test::read_file(*r), content);
  // Nothing was made outside the download directory or beside the partial folder.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(downloads())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".quil-partial", "p.bin"}));
  // The first `..` of the id would have led out of the partial folder and the next one above the
  // downloads, so that level is checked as well.
  std::vector<std::string> above;
  for (const auto& e : fs::directory_iterator(dir.path())) above.push_back(e.path().filename().string());
  EXPECT_EQ(above, (std::vector<std::string>{"downloads"}));
}

TEST_F(DownloadTest, AFailedCompletionIsTheResultButTheFileStaysInPlace) {
  auto s = seed_relay(FileMeta{"kept.txt", 4, std::nullopt, std::nullopt, std::nullopt}, std::string("kept"));
  quil::test::Fault f;
  f.method = "POST";
  f.path = "/v1/transfers/" + s.id + "/complete";
  f.status = 500;
  f.body = R"({"error":"internal","message":"down"})";
  server.add_fault(f);
  auto r = download(s.id, s.key, "kept.txt", 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "server returned 500 internal: down");
  // The file is put in place before the completion is sent, so an error there is returned but
  // takes nothing away from the user.
  EXPECT_EQ(quil::test::read_file(downloads() / "kept.txt"), "kept");
  // One POST: the completion isn't tried again, although a 500 is an error the download of the
  // blob would retry.
  EXPECT_EQ(server.count("POST", "/v1/transfers/" + s.id + "/complete"), 1u);
}

TEST_F(DownloadTest, APartialFolderThatCannotBeMadeFailsBeforeAnyRequest) {
  // A plain file already has the folder's name, so the folder can't be created.
  std::ofstream(downloads() / ".quil-partial") << "a file in the way";
  auto s = seed_relay(FileMeta{"a.bin", 1, std::nullopt, std::nullopt, std::nullopt}, std::string("a"));
  auto r = download(s.id, s.key, "a.bin", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The partial folder is made before the request, so nothing is fetched that couldn't be stored.
  EXPECT_EQ(server.count("GET", blob_path(s.id)), 0u);
}

TEST(Retryable, TheKindsThatAreTriedAgain) {
  struct Case {
    CoreError e;
    bool retried;
  };
  // For Api errors the line runs between 499 and 500: server errors are tried again, client errors
  // aren't. An Io error is retried even for a full disk. Errors of content, such as Crypto,
  // Protocol and Json, are final, as are a revoked device and a missing login.
  const Case cases[] = {
      {CoreError::io(std::make_error_code(std::errc::no_space_on_device)), true},
      {CoreError::http("connection reset"), true},
      {CoreError::api(500, "internal", "x"), true},
      {CoreError::api(503, "unavailable", "x"), true},
      {CoreError::api(499, "x", "x"), false},
      {CoreError::api(404, "not_found", "x"), false},
      {CoreError::device_revoked(), false},
      {CoreError::crypto("relay payload truncated"), false},
      {CoreError::protocol("relay payload larger than announced"), false},
      {CoreError::json("x"), false},
      {CoreError::not_logged_in(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.e), c.retried) << c.e.display();
}

}  // namespace
}  // namespace quil::relay::test
