// Sending one item to one device: the direct path first, the encrypted relay when it fails.
//
// Contract
// - send_file(client, target, item, batch id, progress, route):
//   * the target marked `current` (this very device) fails with Protocol "cannot send to this
//     same device" before any other work;
//   * the item's metadata (name, size, modification time, kind; no mime) is wrapped once for
//     the target's encPublicKey (Crypto "invalid base64url" / "expected 32 bytes", or the
//     wrap's own errors);
//   * route Auto and DirectOnly try send_direct; its success is the outcome (mode direct).
//     With DirectOnly any direct failure is returned; with Auto, Declined "refused" (the user
//     said no) is returned and any other failure is logged at info, target quil_core::client,
//     "direct transfer unavailable, using relay" (fields device, error) and the relay follows;
//   * a direct attempt that failed because the client's own endpoint was closed under it (the
//     host restarted its receiver) is made once more, with the same transfer, on the client
//     that `restarted` gives for the stopped one (when it gives one), before any relay; at
//     most three times in a row. The relay then uses the client of the last attempt;
//   * with `batch` (route Auto): when an earlier item of the batch found no address of the
//     device that answered and the device's current record (find_device, else the given
//     target) reports the same addresses, no direct attempt is made; when they changed, this
//     and the batch's later direct attempts dial the current addresses. A direct attempt that
//     reaches the device, or fails otherwise, forgets that the device did not answer;
//   * a direct attempt whose create_transfer got no answer from the server (Http) ends the
//     item with that error at once: the relay needs the same server;
//   * relay (Auto after a direct failure, or RelayOnly): create_transfer of mode relay with the
//     same encrypted metadata and batch id, open the item (Io; the created transfer is left as
//     it is), upload the encrypted body with its exact length through upload_blob (one attempt,
//     no renewal after 401), and on an upload failure cancel the transfer (outcome ignored) and
//     return the upload's error. Success gives the transfer id with mode relay.
// - The file key and the stream's key copy are wiped when the operation and its stream end.
// - Runs on the caller's task, to its end; the direct and relay attempts never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "discovery/selection.hpp"
#include "records/api.hpp"
#include "records/transfer.hpp"
#include "relay/upload.hpp"
#include "util/error.hpp"

namespace quil::relay {

enum class SendRoute { Auto, DirectOnly, RelayOnly };

// For a client that was stopped under a send: the client that runs now (another one), or null.
using ClientRestart = std::function<boost::asio::awaitable<std::shared_ptr<client::CoreClient>>(
    std::shared_ptr<client::CoreClient> stopped)>;

// What the items of one batch to one device have learnt of its direct path so far (send_items
// keeps one per batch; one send_file alone starts from nothing).
struct BatchPath {
  // The device's reported addresses when a direct attempt last found no address that
  // answered; while its current record still reports exactly these, route Auto sends the
  // batch's later items straight to the relay.
  std::optional<std::vector<std::string>> unreachable_at;
  // The addresses the batch dials since the device reported others than those.
  std::optional<std::vector<std::string>> dial_addresses;
};

struct SendOutcome {
  std::string transfer_id;
  TransferMode mode = TransferMode::Direct;
  bool operator==(const SendOutcome&) const = default;
};

boost::asio::awaitable<Result<SendOutcome>> send_file(std::shared_ptr<client::CoreClient> client,
                                                      Device target, discovery::FileEntry item,
                                                      std::optional<std::string> batch_id,
                                                      ProgressFn progress, SendRoute route,
                                                      ClientRestart restarted = {},
                                                      BatchPath* batch = nullptr);

}  // namespace quil::relay
