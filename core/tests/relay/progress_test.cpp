// download_progress: which reports reach the sink.
#include "relay/download.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quil::relay {
namespace {

// Drives download_progress with byte counts and checks which of them come out at its sink. The
// first two tests collect the reports through Seen, whose sink also checks the event type and
// transfer id; the last one uses its own locked sink because four threads report at once.
struct Seen {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  EventSink sink() {
    // Captures this, so the Seen must stay in place and outlive the progress callback built on its
    // sink.
    return [this](CoreEvent e) {
      const auto* p = e.get<CoreEvent::IncomingProgress>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->transfer_id, "t-1");
      reports.emplace_back(p->bytes, p->total);
    };
  }
};

TEST(DownloadProgress, PassesReportsThatAdvanceByOnePercentAndTheFinalOne) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> passed;
  };
  // With a total of 1000 the step is 10: 9 is held back, 10 passes, 19 is only 9 further on, 20
  // passes. A report equal to the total passes whatever the distance, even repeated, as both (0,
  // 0) calls show.
  const Case cases[] = {
      {"small total: step 1", 50, {0, 1, 1, 2, 10, 50}, {1, 2, 10, 50}},
      {"zero total: only the final (0, 0)", 0, {0, 0}, {0, 0}},
      {"below the step", 1000, {5, 9, 10, 19, 20}, {10, 20}},
      {"final even when close", 1000, {990, 995, 1000}, {990, 1000}},
      {"going back is not reported", 1000, {500, 100, 505, 510}, {500, 510}},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto progress = download_progress(seen.sink(), "t-1");
    for (auto b : c.calls) progress(b, c.total);
    std::vector<std::uint64_t> got;
    for (auto& [b, t] : seen.reports) {
      EXPECT_EQ(t, c.total) << c.what;
      got.push_back(b);
    }
    EXPECT_EQ(got, c.passed) << c.what;
  }
}

TEST(DownloadProgress, AMillionBytesInPiecesOf4096PassesEveryThirdReport) {
  Seen seen;
  auto progress = download_progress(seen.sink(), "t-1");
  const std::uint64_t total = 1'000'000;
  for (std::uint64_t b = 4096; b < total; b += 4096) progress(b, total);
  progress(total, total);
  ASSERT_GE(seen.reports.size(), 3u);
  // The step is 10000 bytes: 4096 and 8192 fall short, 12288 passes, and the next must reach
  // 22288, which 24576 is first to do.
  EXPECT_EQ(seen.reports[0].first, 12288u);
  EXPECT_EQ(seen.reports[1].first, 24576u);
  EXPECT_EQ(seen.reports[2].first, 36864u);
  EXPECT_EQ(seen.reports.back().first, total);
  // At most 100 one-percent steps plus the final report.
  EXPECT_LE(seen.reports.size(), 101u);
}

TEST(DownloadProgress, ConcurrentCallersKeepTheReportsInOrder) {
  std::mutex mu;
  std::vector<std::uint64_t> got;
  auto progress = download_progress(
      [&](CoreEvent e) {
        std::lock_guard l(mu);
        got.push_back(e.get<CoreEvent::IncomingProgress>()->bytes);
      },
      "t-1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes one remainder modulo 4, so no value is sent twice and only thread 0
      // reaches 10000. A repeated final report would break the strict ordering checked below.
      for (std::uint64_t b = t; b <= 10'000; b += 4) progress(b, 10'000);
    });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
}

}  // namespace
}  // namespace quil::relay
