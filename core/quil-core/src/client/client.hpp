// The transfer client: one CoreClient per logged-in device, holding the transfer engine's
// shared state, and the direct (LAN, QUIC) transfer path.
//
// Contract
// - start_client(options, api, identity[, tuning]) builds the device's QUIC endpoint on
//   options.bind_address (Io when it cannot be bound, with the system's error code, so the
//   host can retry on port 0; Certificate/Crypto/Tls from the certificate and TLS set-up),
//   starts an mDNS daemon when options.mdns_enabled (a daemon that fails to start is dropped
//   without a word: the client then dials only reported addresses), and loads the device list
//   once (its failure fails the start and releases the endpoint). The accept policy starts as
//   Always; the host sets its own with set_policy.
// - Shared state, each behind its own named lock, held only for one lookup or change, never
//   across a co_await and never two at once:
//     directory   "directory lock" (read/write; inside quic::DeviceDirectory): Ed25519 key ->
//                 device id of every peer (never this device); also read by the endpoint's
//                 certificate verifier.
//     devices     "devices lock" (read/write): the account's device list in server order.
//     policy      "policy lock" (read/write): the accept policy.
//     approvals   "approvals lock" (mutex): transfer id -> the one-shot channel on which a
//                 waiting incoming transfer expects the user's yes/no.
//     in_flight   "in-flight lock" (mutex): ids of relay transfers being received.
//     incoming    "incoming lock" (mutex): the direct streams being served, per peer and in
//                 all, and the ids of the direct transfers being received.
//   A lock left broken by a holder that failed stops the process with the lock's name.
// - Transfer ids from peers are taken only in UUID form and used in canonical form
//   (client/transfer_id.hpp); answer_request canonicalises its argument the same way.
// - Incoming direct streams are limited (EngineTuning::max_incoming_per_peer / _total):
//   claim_stream gives an empty Claim past a limit, claim_transfer one for an id already
//   being received. A Claim gives its share back when it goes.
// - refresh_device_list fetches the devices and replaces the directory (first, under its
//   lock) and then the list (under "devices lock"); a failed fetch changes nothing. The
//   bidirectional controls in a device's name and its owner's name become "_" on the way in
//   (every place that shows a device reads this list).
// - send_direct / receive_direct / accept_loop / finish_incoming: client/direct.hpp.
// - Threading: a CoreClient is shared (std::shared_ptr) by every task that uses it; every
//   member may be called from any thread. Coroutines run on the caller's executor; file work
//   runs on the blocking pool (util/blocking_pool.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/mdns.hpp"
#include "quic/directory.hpp"
#include "quic/endpoint.hpp"
#include "records/api.hpp"
#include "records/event.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace quil::api {
class ApiClient;
}
namespace quil::crypto {
class DeviceIdentity;
}

namespace quil::client {

enum class AcceptPolicy : std::uint8_t { Always, OwnDevices, Ask };

// What the host gives the engine.
struct ClientOptions {
  std::filesystem::path download_dir;
  // T of the direct sending side: T / 2 bounds the mDNS lookup, T the dialling.
  std::chrono::nanoseconds lan_timeout{std::chrono::seconds(2)};
  boost::asio::ip::udp::endpoint bind_address;
  bool mdns_enabled = true;
};

// The phases of one direct transfer, as on_phase reports them.
enum class TransferPhase : std::uint8_t {
  Lookup,          // sender: the mDNS lookup, as long as nothing could be dialled meanwhile
  Dial,            // sender: from the first connection attempt to the established connection
  Register,        // sender: create_transfer
  Content,         // sender: stream opened, header, accept and the content written
  Result,          // sender: after the content, until the receiver's result was read
  ReceiverServer,  // receiver: its server calls after a received transfer (complete_transfer)
};

// Values the host leaves at their defaults; tests scale them down or swap the mDNS daemon.
struct EngineTuning {
  // Told how long each phase of a direct transfer took (benchmarks); empty: nothing is timed.
  std::function<void(TransferPhase, std::chrono::nanoseconds)> on_phase;
  // How long a direct transfer waits for the user's answer.
  std::chrono::milliseconds approval_timeout{std::chrono::seconds(300)};
  quic::TransportOptions transport;
  // Direct streams served at once from one peer (any number of connections) and from all;
  // a stream past either is refused before its header is read.
  std::size_t max_incoming_per_peer = 4;
  std::size_t max_incoming_total = 16;
  // A direct stream whose peer sends nothing (while this side waits to read) or takes nothing
  // (while this side waits to write) for this long fails: a served stream then gives its slot
  // back, a send falls back like any failed one. Waiting for the user's answer is not bounded
  // by it.
  std::chrono::milliseconds stream_stall_timeout{std::chrono::seconds(30)};
  // Partial files of received transfers not written for this long are removed (an
  // interrupted direct transfer's retry has a new id and never resumes them), when the accept
  // loop starts and then at every sweep. `now` gives the time to compare with; empty: the
  // file system's clock.
  std::chrono::hours partial_max_age{24};
  std::function<std::filesystem::file_time_type()> now;
  // How often the partial folder is swept while the accept loop runs (client/direct.hpp).
  std::chrono::milliseconds partial_sweep_interval{std::chrono::hours(1)};
  // Starts the mDNS daemon when mDNS is enabled; empty: the Avahi responder.
  std::function<Result<std::shared_ptr<discovery::MdnsService>>()> start_mdns;
};

// The sending end of a waiting approval, with a ticket so that a wait that ends removes only
// its own entry, never a newer one that replaced it.
struct PendingApproval {
  std::uint64_t ticket = 0;
  OneShotSender<bool> answer;
};

// Holds a share of a limited resource and gives it back when it goes (move-only). An empty
// one holds nothing: the claim was refused.
class Claim {
 public:
  Claim() = default;
  explicit Claim(std::function<void()> release) : release_(std::move(release)) {}
  Claim(Claim&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Claim& operator=(Claim&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { reset(); }
  void reset() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  explicit operator bool() const { return bool(release_); }

 private:
  std::function<void()> release_;
};

// Between the engine and the sweep of partial files that runs beside the accept loop
// (client/direct.hpp): wake() asks for a sweep now (a transfer has ended, so a partial may
// have become useless), close() ends the loop. Any thread.
class PartialSweepSignal {
 public:
  void wake();
  void close();
  // The loop's side: what ends its current wait (run outside the signal's lock), whether a
  // sweep was asked for since the last take, and whether the loop is to end.
  void set_interrupt(std::function<void()> interrupt);
  bool take_wake();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool wake_ = false;
  bool closed_ = false;
  std::function<void()> interrupt_;
};

// What the "incoming lock" guards.
struct IncomingTransfers {
  std::map<std::string, std::size_t> per_peer;  // device id -> streams being served
  std::size_t total = 0;
  std::set<std::string> ids;  // canonical ids of direct transfers being received
};

class CoreClient {
 public:
  CoreClient(quic::DeviceEndpoint endpoint, ClientOptions options,
             std::shared_ptr<discovery::MdnsService> mdns, std::shared_ptr<api::ApiClient> api,
             std::shared_ptr<const crypto::DeviceIdentity> identity,
             std::shared_ptr<quic::DeviceDirectory> directory, EngineTuning tuning);
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  // ---- Fields (in the order the engine describes them) ----
  quic::DeviceEndpoint endpoint;
  const ClientOptions options;
  std::shared_ptr<discovery::MdnsService> mdns;  // null: no daemon
  const std::shared_ptr<api::ApiClient> api;
  const std::shared_ptr<const crypto::DeviceIdentity> identity;
  const std::shared_ptr<quic::DeviceDirectory> directory;
  NamedRwLock<std::vector<Device>> devices{"devices lock"};
  NamedMutex<std::set<std::string>> in_flight{"in-flight lock"};
  NamedMutex<std::map<std::string, PendingApproval>> approvals{"approvals lock"};
  NamedRwLock<AcceptPolicy> policy{"policy lock", AcceptPolicy::Always};
  const EngineTuning tuning;
  // Shared with the claims it hands out: a claim may be given back after the client is gone
  // (a served stream's frame torn down with its io_context).
  const std::shared_ptr<NamedMutex<IncomingTransfers>> incoming =
      std::make_shared<NamedMutex<IncomingTransfers>>("incoming lock");
  const std::shared_ptr<PartialSweepSignal> partial_sweep = std::make_shared<PartialSweepSignal>();

  // ---- Shared-state operations ----

  // A copy of the device whose id equals the reference, else of the first whose name equals
  // it ignoring ASCII case; UnknownDevice carrying the reference otherwise.
  Result<Device> find_device(std::string_view reference);
  // A copy of the device list, in server order.
  std::vector<Device> device_list();
  AcceptPolicy client_policy();
  void set_policy(AcceptPolicy p);
  // Whether a transfer from that device waits for the user's answer: Always no, Ask yes,
  // OwnDevices unless the list holds that id as one of the account's own devices.
  bool needs_approval(std::string_view from_device_id);
  // Hands the user's answer to the waiting transfer; false when none waits (any more).
  bool answer_request(std::string_view transfer_id, bool accept);
  // The addresses at which peers reach this endpoint (never fails; empty when unknown).
  std::vector<boost::asio::ip::udp::endpoint> lan_addresses() const;

  // Registers a waiting approval for the id (its canonical form when it is a UUID; replacing,
  // and so closing, an older one) and
  // gives its receiving end with the ticket to pass to forget_approval.
  std::pair<std::uint64_t, OneShotReceiver<bool>> register_approval(const std::string& transfer_id);
  // Removes the id's entry if it is still the one with that ticket.
  void forget_approval(const std::string& transfer_id, std::uint64_t ticket);

  // Stops the client's approvals: every one still waiting ends at once as unanswered (its
  // transfer is declined, the server is not told), and every one registered later ends so
  // too. A waiting approval holds its transfer task, which holds the client: without this a
  // client whose owner let go would never be freed. The receiver's end calls it.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // A share of the incoming stream limits for a stream from that device; empty past a limit.
  // The claim must not outlive the client.
  Claim claim_stream(const std::string& from_device_id);
  // The right to receive the (canonical) transfer id; empty while it is being received.
  Claim claim_transfer(const std::string& canonical_id);

 private:
  std::atomic<std::uint64_t> next_ticket_{1};
  std::atomic<bool> stopped_{false};  // written under the approvals lock
};

enum class ApprovalOutcome : std::uint8_t { Accepted, Refused, Dropped, TimedOut };

// The waiting side of an approval: registers the id, emits `request` (an incomingRequest),
// waits for the answer (at most `limit` when given), then removes its entry. Dropped: the
// entry was replaced or discarded without an answer, or the client is stopped.
boost::asio::awaitable<ApprovalOutcome> wait_for_approval(std::shared_ptr<CoreClient> client,
                                                          EventSink sink, std::string transfer_id,
                                                          CoreEvent request,
                                                          std::optional<std::chrono::milliseconds> limit);

// Builds the client (see the contract above).
boost::asio::awaitable<Result<std::shared_ptr<CoreClient>>> start_client(
    ClientOptions options, std::shared_ptr<api::ApiClient> api,
    std::shared_ptr<const crypto::DeviceIdentity> identity, EngineTuning tuning = {});

// Fetches the account's devices and rebuilds the directory and the stored list from them;
// gives the fetched list. A failed fetch changes nothing.
boost::asio::awaitable<Result<std::vector<Device>>> refresh_device_list(std::shared_ptr<CoreClient> client);

// The directory that a device list gives: every device but the current one whose
// signPublicKey decodes to 32 bytes, key -> id (a later device with the same key wins).
quic::DeviceDirectory::Map directory_from_devices(const std::vector<Device>& devices);

}  // namespace quil::client
