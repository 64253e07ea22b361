// The receiving half of a relayed transfer: download the encrypted payload, decrypt it into
// a partial file, check its length, place it, and tell the server it is complete.
//
// Contract
// - download_relay_payload(api, transfer, name, download dir, progress, file key, size):
//   * the partial folder "<download dir>/.quil-partial" is created first (Io, no attempt);
//     the partial file in it is sanitize_file_name(transfer id + ".relay"), so an id from the
//     server always names a file directly inside that folder;
//   * one attempt: partial file created empty, GET ".../transfers/<id>/blob" through the
//     authenticated request, each received piece decrypted segment by segment and written as
//     it arrives (only authenticated plaintext reaches the file), progress (written, size)
//     after every written piece; more plaintext than `size` fails at once with Protocol
//     "relay payload larger than announced"; at the end the last segment, a flush to stable
//     storage, then a total other than `size` fails with Protocol "relay payload size does
//     not match metadata"; success reports (size, size);
//   * a failed attempt deletes the partial file; Io, Http and Api with a status of 500 or
//     more are retried after 2, 4 and 8 s (scaled by DownloadOptions), at most four attempts
//     in all, each retry logged at info (target quil_core::relay, "relay download
//     interrupted, retrying", fields transfer, attempt, error); every other error ends at once;
//   * the finished file is placed with received_file_path's folders and name through a move
//     that never replaces an existing file (a name taken meanwhile gets the next free
//     "name (k).ext"); a failure there is Io and leaves the partial file;
//   * then complete_transfer; its failure is the result although the file is in place.
//   Gives the final path.
// - download_progress(sink, transfer id): the progress callback of one incoming transfer.
//   Under its own "progress lock" it emits incomingProgress (id, bytes, total) when bytes
//   equals total or has advanced by at least max(1, total / 100) past the last emitted value
//   (which starts at 0), and then remembers bytes. Events of one transfer reach the sink in
//   order.
// - Threading: one task per download; file work runs on the blocking pool; several downloads
//   (each with its own partial file) may run at once. The progress callback may be called
//   from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "crypto/keys.hpp"
#include "records/event.hpp"
#include "records/transfer.hpp"
#include "util/error.hpp"

namespace quil::api {
class ApiClient;
}

namespace quil::relay {

// (bytes done, total bytes)
using ProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

inline constexpr const char* kRelayTarget = "quil_core::relay";
inline constexpr const char* kPartialFolder = ".quil-partial";

struct DownloadOptions {
  // The wait after attempt n is first_retry_wait * 2^(n-1): 2, 4 and 8 s.
  std::chrono::milliseconds first_retry_wait{std::chrono::seconds(2)};
  int max_attempts = 4;
};

// Whether a failed attempt is tried again: Io, Http, Api with a status of 500 or more.
bool is_retryable(const CoreError& e);

boost::asio::awaitable<Result<std::filesystem::path>> download_relay_payload(
    std::shared_ptr<api::ApiClient> api, const Transfer& transfer, std::string name,
    std::filesystem::path download_dir, ProgressFn progress, crypto::Secret32 file_key,
    std::uint64_t expected_size, DownloadOptions options = {});

ProgressFn download_progress(EventSink sink, std::string transfer_id);

}  // namespace quil::relay
