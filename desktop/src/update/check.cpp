// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// their allocation and release into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "update/check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/payloads.hpp"
#include "update/fetch.hpp"
#include "update/release.hpp"
#include "util/log.hpp"

namespace quil::desktop::update {

namespace asio = boost::asio;

asio::awaitable<Outcome<std::optional<Update>>> fetch_update(UpdaterSettings settings) {
  // Parsed before any request goes out: without a valid current version there is nothing to
  // compare a release with.
  auto current = parse_version(settings.current_version);
  if (!current) co_return failed("the program's version is not a semantic version: " + settings.current_version);
  auto client = api::HttpClient::create(settings.http);
  if (!client) co_return failed(client.error().display());

  std::vector<api::Header> headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  auto sending = get_following(*client, settings.endpoint, std::move(headers));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  const auto status = answer->status();
  // An empty optional is a success, unlike failed(): the caller stores it, which clears an update
  // kept from an earlier check.
  if (status == 204) co_return std::optional<Update>{};
  // This also catches a redirect status that came without a Location, which get_following hands
  // back as an ordinary answer.
  if (status < 200 || status > 299) co_return failed("Could not fetch a valid release JSON from the remote");
  auto reading = answer->read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return failed(body.error().display());
  auto release = read_release(*body);
  if (!release) co_return failed(release.error());
  co_return choose_update(release.value(), *current, settings.platform_key);
}

asio::awaitable<Outcome<std::optional<UpdateInfo>>> check_for_update(AppHandle app) {
  if (!app.pending_update) co_return failed("the updater is not set up");
  auto fetching = fetch_update(app.pending_update->settings);
  auto found = co_await std::move(fetching);
  // Returning before store() is what keeps an update found earlier available when a later check
  // fails.
  if (!found) co_return failed(found.error());
  app.pending_update->store(std::move(found).value());
  auto info = app.pending_update->info();
  if (info && app.events) {
    auto payload = update_info_json(*info);
    // If the payload cannot be built the event is skipped, but the caller still gets the summary.
    if (payload) app.events->emit(kUpdateAvailableEvent, std::move(payload).value());
  }
  co_return info;
}

asio::awaitable<bool> wait_on_timer(asio::any_io_executor executor,
                                    std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(executor, period);
  // as_tuple delivers the error code as a value, so a cancelled wait ends in false here instead of
  // throwing out of the loop.
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  co_return ec != asio::error::operation_aborted;
}

asio::awaitable<void> update_check_loop(AppHandle app, LoopOptions options) {
  if (!options.wait) {
    auto executor = app.executor;
    options.wait = [executor](std::chrono::steady_clock::duration d) { return wait_on_timer(executor, d); };
  }
  // Lives as long as this loop and is left alone by passes that fail or find nothing. With 1.4.0,
  // a failure, 1.4.0 and then 1.5.0, the user is notified twice: at the first pass and at the
  // last.
  std::optional<std::string> last_notified;
  while (true) {
    auto checking = check_for_update(app);
    auto result = co_await std::move(checking);
    if (!result) {
      log::info(kLogTarget, "update check failed", {{"error", result.error()}});
    } else if (result.value()) {
      const UpdateInfo& info = *result.value();
      if (!last_notified || *last_notified != info.version) {
        if (app.notifier)
          app.notifier->notify("Mise à jour disponible",
                               "Quillbarrow " + info.version +
                                   " est disponible. Ouvrez l'application pour l'installer.");
        // Remembered even when there is no notifier, so the version counts as handled either way.
        last_notified = info.version;
      }
    }
    // The wait follows every pass, failed ones included, so an unreachable server is asked again
    // only after a full period.
    auto waiting = options.wait(options.period);
    const bool again = co_await std::move(waiting);
    if (!again) break;
  }
}

}  // namespace quil::desktop::update
