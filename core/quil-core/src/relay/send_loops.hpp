// The host's send loops: many files to one device, or one text, each item through send_file.
//
// Contract
// - ProgressThrottle: lets a progress report through when it is final, or when at least the
//   interval (250 ms) has passed since the last report it let through; a clock that went
//   backwards lets nothing through. Each pass stores the current time. It starts at "now minus
//   one second", so the first report of an item always passes. Thread-safe.
// - progress_reporter(throttle, update): the progress callback of one outgoing item: asks the
//   throttle (final when bytes == total) and calls update(bytes) when it says yes.
// - send_items: send_file once per item, in order, route Auto by default, one batch id (a new
//   random UUID v4 text) shared by all items when there are two or more, none for a single
//   item; counts sent and failed items, reports each outcome through the hooks, and goes on
//   with the next item after a failure. Never fails as a whole. The items share one BatchPath
//   (relay/send.hpp): once the device's direct path found no answering address, the later
//   items go straight to the relay while the device reports the same addresses.
// - send_files_work: expands the chosen paths with collect_files (on the blocking pool) and
//   runs send_items; an expansion failure is the result (no item sent).
// - trim_text_for_send: white space trimmed at both ends (Unicode White_Space); Protocol
//   "empty text" when nothing is left, Protocol "text too long: send it as a file" above
//   1048576 bytes (exactly 1048576 is accepted).
// - send_text_work: the trimmed text is written to "out-<uuid>.txt" in the ".quil-partial"
//   folder of the client's download directory (created when missing; failures Io), sent as one
//   item named by text_title with kind "text", no batch id and no progress, and the staging
//   file is removed afterwards whatever the outcome.
// - Threading: the loops run on the caller's task; the hooks are called on it too, the progress
//   callbacks from whichever task carries the transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/selection.hpp"
#include "records/api.hpp"
#include "relay/send.hpp"
#include "relay/upload.hpp"
#include "util/error.hpp"

namespace quil::relay {

inline constexpr std::size_t kMaxTextBytes = 1048576;

class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressThrottle(Clock clock = {},
                            std::chrono::milliseconds interval = std::chrono::milliseconds(250));

  // Whether this report goes through; `final` when the item is complete.
  bool allow(bool final);

 private:
  Clock clock_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
};

ProgressFn progress_reporter(std::shared_ptr<ProgressThrottle> throttle,
                             std::function<void(std::uint64_t bytes)> update);

// A new random UUID (version 4) in hyphenated lower-case text.
std::string new_uuid_v4();

struct SendHooks {
  // The progress callback for item `index`; a callback that does nothing when unset.
  std::function<ProgressFn(std::size_t index, const discovery::FileEntry&)> progress;
  // Called just before item `index` is sent.
  std::function<void(std::size_t index, const discovery::FileEntry&)> started;
  // Called with the outcome of item `index`.
  std::function<void(std::size_t index, const discovery::FileEntry&, const Result<SendOutcome>&)> finished;
  // Handed to send_file: the client to go on with when the one of the send was stopped.
  ClientRestart restarted;
};

struct SendCounts {
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::optional<std::string> batch_id;  // the batch id used, when there was one
};

boost::asio::awaitable<SendCounts> send_items(std::shared_ptr<client::CoreClient> client, Device target,
                                              std::vector<discovery::FileEntry> items, SendHooks hooks,
                                              SendRoute route = SendRoute::Auto);

boost::asio::awaitable<Result<SendCounts>> send_files_work(std::shared_ptr<client::CoreClient> client,
                                                           Device target, std::vector<std::string> paths,
                                                           SendHooks hooks);

Result<std::string> trim_text_for_send(std::string_view text);

boost::asio::awaitable<Result<SendOutcome>> send_text_work(std::shared_ptr<client::CoreClient> client,
                                                           Device target, std::string text,
                                                           SendRoute route = SendRoute::Auto,
                                                           ClientRestart restarted = {});

}  // namespace quil::relay
