// The direct transfer path: sending a file to a device on the LAN over QUIC, receiving one,
// and the accept loop that serves incoming connections.
//
// Stream layout (one bidirectional stream per transfer): the sender's DirectHeader frame; the
// receiver's DirectAccept (resume offset, or a refusal); the content from the offset on, raw;
// the 32-byte BLAKE3 digest of the whole content; the receiver's DirectResult; both sides
// finish. Content moves in 256 KiB chunks; disk reads/writes and hashing run on the blocking
// pool and overlap with the network: each side has a disk stage and a network stage joined by
// a ring of kRingChunks chunks (8 MiB), so a transfer runs at about the transport's speed with
// a bounded amount of memory whatever the file size.
//
// send_direct(client, device, item, meta, request, progress[, resume, report]) -> the server's
//   transfer id: candidates = the device's lanAddresses (texts that are no socket address
//   skipped) and an mDNS answer within T/2, sorted and de-duplicated; none: Protocol "no LAN
//   address known for the device"; the device key decoded (Crypto); all candidates dialled at
//   once, the first success wins, the last failure is returned when all fail, Protocol "LAN
//   connection timed out" after T. The reported addresses are dialled while the mDNS lookup
//   runs (it adds its addresses to the race when it answers, and is dropped as soon as a
//   connection is made), so a device that answers at a known address never waits for the
//   lookup's window; T counts from the end of the lookup. Then create_transfer, the item
//   opened (Io), the stream run. `report`, when given, says whether the device could not be
//   reached at all and whether create_transfer found no server to answer. Errors of
//   the stream: QuicConnection (no stream), Json/QuicWrite/QuicRead/Protocol "frame too large"
//   (frames), Declined(reason) (refusal), Protocol "receiver asked for an offset past the
//   end", "file grew while being sent", "file shrank while being sent", "stream already
//   closed", the receiver's error text or "receiver rejected the file", Io (file reads). The
//   connection is closed with code 0 "done"; after a stream failure the transfer is
//   cancelled on the server (outcome ignored). A write that sees the receiver take nothing for
//   the tuning's stream_stall_timeout fails (QuicWrite "stalled: the peer took nothing in
//   time"); the wait for the receiver's answer is not bounded so. Nothing is logged.
// receive_direct: the receiving side of one stream (see receive.cpp for every failure);
//   the partial file lives at <download dir>/.quil-partial/<canonical id>.direct and is
//   resumed from its length; a digest mismatch deletes it; a match places the file with the
//   no-replace move below the download directory.
// accept_loop: first removes stale partial files (remove_stale_partials with the tuning's age
//   and clock) and starts the partial sweep beside itself (ended with it); then one task per
//   incoming connection, one per stream; only peers whose key
//   is in the directory (checked at the handshake, at identification and again for every
//   stream) get a stream served, and only as many at once as the incoming limits allow (a
//   stream past them is reset and stopped with code 0, no event). A served stream whose peer
//   sends nothing for stream_stall_timeout while it waits to read (the header, content, the
//   digest, the peer's end), or takes nothing while it waits to write, fails and gives its
//   slot back; the wait for the user's answer is not bounded so. Outcomes become incomingDeclined / incomingFailed /
//   incomingCompleted / incomingText events; a success is reported to the server with
//   complete_transfer (a failure there is logged as a warning and changes nothing else).
// Partial sweep: while the accept loop runs, its partial folder is swept at once and then
//   every tuning.partial_sweep_interval, and at once whenever client->partial_sweep is woken
//   (a direct receive failed, a relay transfer ended): the stale partials go (as above), and
//   so do the ".direct" partials of transfers that the server lists as cancelled, completed
//   or expired for this device (the sender cancels a direct transfer that failed and sends
//   the file again by relay under a new id, so such a partial is never resumed), except one
//   whose transfer is being received at that moment. The server is asked only when such
//   partials exist; a failed question leaves them for the next sweep. The sweep holds the
//   client only while it sweeps, and logs the count it removed.
// finish_incoming: a "text" transfer of at most 1 MiB of UTF-8 becomes incomingText (its file
//   and the folders it leaves empty below the download directory are removed); everything
//   else incomingCompleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "discovery/selection.hpp"
#include "records/direct.hpp"
#include "records/file_meta.hpp"
#include "records/stream.hpp"
#include "records/transfer.hpp"

namespace quil::client {

inline constexpr std::size_t kChunkSize = 262144;
// Chunks in flight between the disk and the network stage of one transfer (8 MiB).
inline constexpr std::size_t kRingChunks = 32;
// Most chunks one disk job of a transfer reads or writes at once.
inline constexpr std::size_t kChunksPerDiskJob = 4;
inline constexpr std::uint64_t kMaxTextBytes = 1048576;
inline constexpr std::string_view kPartialFolder = ".quil-partial";

// Progress of one transfer: (bytes so far, total).
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// ---- Sending ----

// A direct transfer cut short by this side's own endpoint closing (its host restarting the
// client) can go on under the same transfer id with another client: the receiver resumes its
// partial file and shows the one transfer. Given to send_direct, it carries such a transfer
// out of a failed attempt (which then leaves it on the server instead of cancelling it), and
// into the next attempt, which takes it instead of creating a transfer. A kept transfer that
// an attempt fails to reach for any other reason is cancelled.
struct DirectResume {
  std::optional<std::string> transfer_id;
};

// How far a send_direct came, for the caller's choice of what to try next.
struct DirectReport {
  // No connection to the device was made: no address was known, none answered in time, or
  // every attempt failed.
  bool unreachable = false;
  // create_transfer got no answer from the server (kind Http: not reached, or timed out).
  bool server_unanswered = false;
};

boost::asio::awaitable<Result<std::string>> send_direct(std::shared_ptr<CoreClient> client, Device device,
                                                        discovery::FileEntry item, FileMeta meta,
                                                        CreateTransfer request, Progress progress,
                                                        DirectResume* resume = nullptr,
                                                        DirectReport* report = nullptr);

// The sending side of the stream from the header on (steps after the connection is up and the
// file is open): header, accept, content from the offset, digest, result, finish.
boost::asio::awaitable<Status> send_on_stream(ByteStream& stream, const DirectHeader& header,
                                              discovery::ReadOnlyFile& file, const Progress& progress);

// ---- Receiving ----

struct ReceivedFile {
  DirectHeader header;  // transfer id in canonical form
  std::filesystem::path path;
};

// Called once the header has passed its checks (the transfer id already canonical).
using HeaderHook = std::function<void(const DirectHeader&)>;

boost::asio::awaitable<Result<ReceivedFile>> receive_direct(ByteStream& stream, std::shared_ptr<CoreClient> client,
                                                            EventSink sink, std::string from_device_id,
                                                            HeaderHook on_header, Progress progress);

// The partial file of a direct transfer (canonical id).
std::filesystem::path direct_partial_path(const std::filesystem::path& download_dir,
                                          std::string_view canonical_id);

// Removes the partial files of received transfers (".direct" and ".relay" regular files in the
// partial folder) last written more than `max_age` before `now`; nothing else there (the
// sender's staged texts, folders, links) is touched. Never fails: what cannot be looked at or
// removed stays.
void remove_stale_partials(const std::filesystem::path& download_dir, std::chrono::hours max_age,
                           std::filesystem::file_time_type now);

// One sweep of the client's partial folder (see "Partial sweep" above); never fails.
boost::asio::awaitable<void> sweep_partials(std::shared_ptr<CoreClient> client);
// The sweep's loop, until the signal is closed or the client is gone or stopped. Run it on a
// strand: the signal's wake-ups are delivered there.
boost::asio::awaitable<void> partial_sweep_loop(std::weak_ptr<CoreClient> client,
                                                std::shared_ptr<PartialSweepSignal> signal,
                                                std::chrono::milliseconds interval);

// ---- Incoming connections ----

// Runs until the endpoint is closed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<CoreClient> client, EventSink sink);

// Serves one incoming stream of an identified peer and reports its outcome.
boost::asio::awaitable<void> serve_stream(std::shared_ptr<CoreClient> client, EventSink sink,
                                          std::unique_ptr<ByteStream> stream, std::string from_device_id);

// The report of a received transfer to the host (never fails).
void finish_incoming(const EventSink& sink, const std::filesystem::path& download_dir,
                     const std::string& transfer_id, const std::string& from_device_id,
                     const std::optional<std::string>& kind, const std::filesystem::path& path);

}  // namespace quil::client
