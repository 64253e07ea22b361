// scripts/bench ipc: a null command's round trip through the WebKitGTK host, next to a fetch
// of a small asset from the same custom scheme, in the same page and run.
//   webkit_ipc_bench [--calls N]
// The page awaits each call (or fetch) before the next, so the interval between two arrivals
// on the native side is one whole round trip, timed with the native monotonic clock (the
// page's own clock is coarsened to a millisecond).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "webkit_fixture.hpp"

using namespace quil::desktop::test;
using Clock = std::chrono::steady_clock;

namespace {
struct Stats {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

Stats intervals(const std::vector<Clock::time_point>& t) {
  std::vector<double> d;
  for (std::size_t i = 1; i < t.size(); ++i) d.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
  Stats s;
  if (d.empty()) return s;
  double sum = 0;
  for (double x : d) sum += x;
  std::sort(d.begin(), d.end());
  s.per_second = 1000.0 * static_cast<double>(d.size()) / sum;
  s.p50_ms = d[d.size() / 2];
  s.p99_ms = d[std::min(d.size() - 1, d.size() * 99 / 100)];
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  int calls = 5000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  if (!init_gtk()) {
    std::cerr << "no display\n";
    return 1;
  }
  bool measuring = false;
  std::vector<Clock::time_point> fetches;
  auto w = std::make_unique<FixtureWindow>(std::vector<std::string>{}, [&](const std::string& path) {
    if (measuring && path == "/icon.svg") fetches.push_back(Clock::now());
  });
  if (!w->wait_loaded()) {
    std::cerr << "page did not load\n";
    return 1;
  }
  // Warm both paths first.
  w->eval("return await fixture.bench('null', '/icon.svg', 300);");
  std::size_t before = w->router->null_arrivals().size();
  measuring = true;
  ScriptResult r = w->eval("return await fixture.bench('null', '/icon.svg', " + std::to_string(calls) + ");");
  measuring = false;
  if (!r.ok) {
    std::cerr << "bench failed: " << r.text << "\n";
    return 1;
  }
  auto all = w->router->null_arrivals();
  std::vector<Clock::time_point> invokes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  if (invokes.size() != static_cast<std::size_t>(calls) || fetches.size() != static_cast<std::size_t>(calls)) {
    std::cerr << "expected " << calls << " of each, got " << invokes.size() << " calls and " << fetches.size()
              << " fetches\n";
    return 1;
  }
  Stats inv = intervals(invokes), fet = intervals(fetches);
  std::printf("ipc_null_roundtrips_per_s: %.0f ops/s\n", inv.per_second);
  std::printf("ipc_null_p50_ms: %.3f ms\n", inv.p50_ms);
  std::printf("ipc_null_p99_ms: %.3f ms\n", inv.p99_ms);
  std::printf("scheme_fetch_per_s: %.0f ops/s\n", fet.per_second);
  std::printf("scheme_fetch_p50_ms: %.3f ms\n", fet.p50_ms);
  std::printf("scheme_fetch_p99_ms: %.3f ms\n", fet.p99_ms);
  std::printf("ipc_over_fetch_rate: %.2f ratio\n", fet.per_second > 0 ? inv.per_second / fet.per_second : 0.0);
  std::printf("ipc_over_fetch_p99: %.2f ratio\n", fet.p99_ms > 0 ? inv.p99_ms / fet.p99_ms : 0.0);
  w.reset();
  return 0;
}
