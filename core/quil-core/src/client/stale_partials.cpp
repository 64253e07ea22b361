// Removing partial files that no transfer will come back for: by age, and as soon as the
// server knows their transfer to be over.
#include <set>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "client/direct.hpp"
#include "client/transfer_id.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"

namespace quil::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quil_core::client";

bool is_regular_file_itself(const fs::path& p) {
  std::error_code e;
  // symlink_status: a link planted under such a name is not followed (nor removed).
  return fs::is_regular_file(fs::symlink_status(p, e)) && !e;
}

// The canonical ids of the ".direct" partial files in the partial folder.
std::vector<std::string> direct_partial_ids(const fs::path& download_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(download_dir / kPartialFolder, ec);
  if (ec) return ids;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".direct" || !is_regular_file_itself(p)) continue;
    const std::string stem = p.stem().string();
    auto id = canonical_transfer_id(stem);
    if (id && *id == stem) ids.push_back(stem);
  }
  return ids;
}

// When the loop ends, however it ends (also with its io_context), nothing may be posted to
// it any more: the wake-up is taken back before the signal is closed.
struct LoopExit {
  std::shared_ptr<PartialSweepSignal> signal;
  ~LoopExit() {
    signal->set_interrupt(nullptr);
    signal->close();
  }
};

}  // namespace

void remove_stale_partials(const fs::path& download_dir, std::chrono::hours max_age, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(download_dir / kPartialFolder, ec);
  if (ec) return;  // no partial folder yet
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const fs::path ext = p.extension();
    if (ext != ".direct" && ext != ".relay") continue;
    if (!is_regular_file_itself(p)) continue;
    std::error_code e;
    const auto written = fs::last_write_time(p, e);
    if (e || now - written <= max_age) continue;
    if (fs::remove(p, e) && !e) ++removed;
  }
  if (removed > 0) log::info(kTarget, "removed stale partial files", {{"count", std::to_string(removed)}});
}

asio::awaitable<void> sweep_partials(std::shared_ptr<CoreClient> client) {
  const fs::path download_dir = client->options.download_dir;
  const auto max_age = client->tuning.partial_max_age;
  const auto now = client->tuning.now ? client->tuning.now() : fs::file_time_type::clock::now();
  auto listing = run_blocking([&] {
    remove_stale_partials(download_dir, max_age, now);
    return direct_partial_ids(download_dir);
  });
  const std::vector<std::string> left = co_await std::move(listing);
  if (left.empty() || !client->api) co_return;

  std::set<std::string> over;
  static constexpr TransferState kOver[] = {TransferState::Cancelled, TransferState::Completed,
                                            TransferState::Expired};
  for (const TransferState state : kOver) {
    auto fetching = client->api->fetch_transfers(false, state);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      log::debug(kTarget, "could not list finished transfers", {{"error", fetched.error().display()}});
      co_return;
    }
    for (const Transfer& t : *fetched)
      if (auto id = canonical_transfer_id(t.id)) over.insert(*id);
  }
  // A transfer being received holds its partial: it is left alone, and while the claims are
  // held no new receive of these ids can start on them.
  std::vector<Claim> claims;
  std::vector<fs::path> doomed;
  for (const std::string& id : left) {
    if (over.count(id) == 0) continue;
    Claim claim = client->claim_transfer(id);
    if (!claim) continue;
    claims.push_back(std::move(claim));
    doomed.push_back(direct_partial_path(download_dir, id));
  }
  if (doomed.empty()) co_return;
  auto removing = run_blocking([&doomed] {
    std::size_t n = 0;
    for (const fs::path& p : doomed) {
      std::error_code e;
      if (is_regular_file_itself(p) && fs::remove(p, e) && !e) ++n;
    }
    return n;
  });
  const std::size_t removed = co_await std::move(removing);
  claims.clear();
  if (removed > 0)
    log::info(kTarget, "removed partial files of finished transfers", {{"count", std::to_string(removed)}});
}

asio::awaitable<void> partial_sweep_loop(std::weak_ptr<CoreClient> weak, std::shared_ptr<PartialSweepSignal> signal,
                                         std::chrono::milliseconds interval) {
  LoopExit exit{signal};
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // A wake-up cancels the wait on the loop's own strand, where the timer is used.
  signal->set_interrupt([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  for (;;) {
    if (signal->closed()) co_return;
    {
      auto client = weak.lock();
      if (!client || client->stopped()) co_return;
      auto sweeping = sweep_partials(std::move(client));
      co_await std::move(sweeping);
    }
    if (signal->take_wake()) continue;  // asked for again while sweeping
    timer->expires_after(interval);
    boost::system::error_code ec;
    auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    (void)signal->take_wake();
  }
}

}  // namespace quil::client
