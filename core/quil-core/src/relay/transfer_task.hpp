// The transfer task: one per relayed transfer announced to this device.
//
// Contract
// - start_incoming_transfer(ex, client, transfer, sink): under the "in-flight lock" adds the
//   transfer's id to the client's in-flight set; when the id was already there the transfer
//   is dropped (a transfer announced twice while it is received is received once); otherwise
//   receive_relay is spawned on `ex` as a detached task. Returns at once, never fails.
// - receive_relay(client, transfer, sink): opens the metadata with this device's X25519
//   secret (its failure: incomingFailed); when the accept policy asks for it, registers an
//   approval, emits incomingRequest and waits without a time limit: no cancels the transfer
//   on the server (outcome ignored) and gives incomingDeclined; an approval closed without an
//   answer (replaced or discarded) gives incomingDeclined and leaves the server alone; then
//   incomingStarted, the relay download with download_progress, and finish_incoming
//   (incomingCompleted or incomingText). A download failure is incomingFailed with the
//   error's display text. `name` and `size` of the events come from the opened metadata,
//   never from the server. Whatever happens (cancellation too), the id leaves the in-flight
//   set when the task ends, so a later announcement starts a new task.
// - Threading: any number of tasks run at once; the locks are held for one set or map
//   operation only; file work runs on the blocking pool.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "records/event.hpp"
#include "records/transfer.hpp"
#include "relay/download.hpp"

namespace quil::client {
class CoreClient;
}

namespace quil::relay {

struct TransferTaskOptions {
  DownloadOptions download;
};

void start_incoming_transfer(boost::asio::any_io_executor ex, std::shared_ptr<client::CoreClient> client,
                             Transfer transfer, EventSink sink, TransferTaskOptions options = {});

boost::asio::awaitable<void> receive_relay(std::shared_ptr<client::CoreClient> client, Transfer transfer,
                                           EventSink sink, TransferTaskOptions options = {});

}  // namespace quil::relay
