// The program's command line and the launch requests it turns into.
//
// Contract
// - parse_command_line(args): args[0] is the program path and is skipped; each argument is
//   compared exactly: "--minimized", "--test-notification"; "send" starts a send request that
//   takes every remaining argument as a path except "--device", whose next argument is the
//   device reference (a later one replaces an earlier; a trailing "--device" leaves none).
//   Anything else before "send" is ignored. Never fails.
// - handle_launch_request(app, request, working_dir): the test notification first when asked;
//   then start_receiver (a failure is logged as "could not start receiver" and counts as no
//   receiver; a transient one keeps being retried in the background); relative paths are
//   resolved against working_dir when one is given (a second start's); a path that is not
//   UTF-8 refuses the whole request with a notification. Without a send request: the main
//   window unless minimized with a receiver. With a device while a receiver runs:
//   send_files_to_device, a refusal notified as "Quillbarrow" / the message, no window.
//   Otherwise: the pending send replaced by the paths, "pending-send" emitted, the window.
// - start_launch_task(app, request, working_dir): runs handle_launch_request as a detached
//   task on the app's executor and returns at once.
// - on_second_instance(app, args, working_dir): parses the forwarded arguments and starts
//   their launch task with that working directory; returns at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"

namespace quil::desktop {

struct SendRequest {
  std::vector<std::string> paths;  // as given, in order
  std::optional<std::string> device;
  bool operator==(const SendRequest&) const = default;
};

struct CommandLine {
  std::optional<SendRequest> send;
  bool minimized = false;
  bool test_notification = false;
  bool operator==(const CommandLine&) const = default;
};

using LaunchRequest = CommandLine;

inline constexpr std::string_view kTestNotificationBody = "Les notifications fonctionnent.";

CommandLine parse_command_line(const std::vector<std::string>& args);

boost::asio::awaitable<void> handle_launch_request(AppHandle app, CommandLine request,
                                                   std::optional<std::filesystem::path> working_dir = std::nullopt);
void start_launch_task(const AppHandle& app, CommandLine request,
                       std::optional<std::filesystem::path> working_dir = std::nullopt);
void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::filesystem::path working_dir);

}  // namespace quil::desktop
