// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "state/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "host/context.hpp"
#include "records/json.hpp"
#include "relay/live_session.hpp"
#include "relay/receiver.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace quil::desktop {

namespace asio = boost::asio;

// Index 0 is skipped as the program name, and unknown arguments before "send" are ignored. After
// "send" everything except "--device" and its value is a path, so "--minimized" must come before
// it: there it sets the flag, later it would be taken for a file.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--minimized") {
      out.minimized = true;
    } else if (a == "--test-notification") {
      out.test_notification = true;
    } else if (a == "send") {
      SendRequest send;
      for (++i; i < args.size(); ++i) {
        if (args[i] == "--device") {
          if (i + 1 < args.size()) {
            send.device = args[++i];
          } else {
            // A trailing "--device" without a value also clears a device given earlier, so the
            // files go to the pending list.
            send.device.reset();
          }
        } else {
          send.paths.push_back(args[i]);
        }
      }
      out.send = std::move(send);
      break;
    }
  }
  return out;
}

asio::awaitable<void> handle_launch_request(AppHandle app, CommandLine request,
                                            std::optional<std::filesystem::path> working_dir) {
  if (request.test_notification) notify(app, std::string(kProductName), std::string(kTestNotificationBody));

  // The session this launch starts: a sign-in or sign-out meanwhile ends its retries.
  const std::uint64_t session = session_epoch(app);
  auto starting = start_receiver(app);
  auto started = co_await std::move(starting);
  // A start can succeed with the value false; that counts as not running, but is neither logged
  // nor retried.
  bool running = started.ok() && started.value();
  if (!started.ok()) {
    const CoreError& e = started.error();
    log::warn(kStateLogTarget, "could not start receiver", {{"error", e.display()}});
    if (relay::is_fatal(e)) {
      // If the session changed during the wait, the fatal error belongs to the earlier one, and
      // the new session must not be ended for it.
      if (session == session_epoch(app)) {
        auto ending = end_local_session(app);
        co_await std::move(ending);
        notify(app, std::string(relay::kRevokedTitle), std::string(relay::kRevokedBody));
      }
    } else if (is_transient_start_failure(e)) {
      start_receiver_in_background(app, session);
    }
  }

  if (!request.send) {
    // A minimized launch stays hidden only when the receiver runs; otherwise the window appears.
    if (!(request.minimized && running)) show_main_window(app);
    co_return;
  }

  // A second start's relative paths mean files of its own working directory.
  std::vector<std::filesystem::path> paths;
  for (const auto& p : request.send->paths) {
    std::filesystem::path path(p);
    if (working_dir && path.is_relative()) path = *working_dir / path;
    // One such path drops the whole request: nothing is sent and the pending list stays as it was.
    if (!json::valid_utf8(path.native())) {
      // Such a path could never be shown to the page (and would break every state snapshot).
      notify(app, std::string(kProductName), std::string(kInvalidPathNotice));
      co_return;
    }
    paths.push_back(std::move(path));
  }

  // Without a running receiver, a request that names a device falls through to the pending list;
  // the paths are kept, but the device is not.
  if (request.send->device && running) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.native());
    auto sending = send_files_to_device(app, *request.send->device, std::move(texts));
    auto refused = co_await std::move(sending);
    if (refused) notify(app, std::string(kProductName), std::move(*refused));
    co_return;
  }

  // The event carries no paths, so the list must be in place before the page hears of it.
  app.state->replace_pending_send(std::move(paths));
  emit_pending_send(app);
  show_main_window(app);
}

// The request is moved into the coroutine's frame, so nothing refers to the caller's arguments
// after this returns. The strand keeps the coroutine's steps from overlapping.
void start_launch_task(const AppHandle& app, CommandLine request, std::optional<std::filesystem::path> working_dir) {
  auto body = handle_launch_request(app, std::move(request), std::move(working_dir));
  asio::co_spawn(asio::make_strand(app.executor), std::move(body), asio::detached);
}

// The arguments must still begin with the program name, since the parser skips the first.
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::filesystem::path working_dir) {
  start_launch_task(app, parse_command_line(args), std::move(working_dir));
}

}  // namespace quil::desktop
