/*
 * Receives relayed transfers as detached coroutines, at most one at a time per transfer id when
 * they are begun through start_incoming_transfer. That function claims the id in the client's
 * in-flight set and spawns receive_relay, whose InFlightEntry gives the id back. The steps
 * themselves run in `receive`, which returns a Status; receive_relay turns a failed one into the
 * closing event, while success is reported from within `receive` by finish_incoming.
 */
#include "relay/transfer_task.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/api_client.hpp"
#include "client/client.hpp"
#include "client/direct.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "util/blocking_pool.hpp"

namespace quil::relay {

namespace asio = boost::asio;

namespace {

// Takes the id out of the in-flight set when the task ends, however it ends.
struct InFlightEntry {
  // Shared ownership keeps the client, and with it the set, alive until the destructor has run.
  std::shared_ptr<client::CoreClient> client;
  std::string id;
  ~InFlightEntry() {
    auto set = client->in_flight.lock();
    set->erase(id);
  }
};

// The reference parameters live in receive_relay's frame, which waits for this coroutine to end.
asio::awaitable<Status> receive(const std::shared_ptr<client::CoreClient>& client, const Transfer& transfer,
                                const EventSink& sink, const TransferTaskOptions& options) {
  auto opened = crypto::unwrap_metadata(client->identity->enc_secret(), transfer.encrypted_meta);
  if (!opened.ok()) co_return std::move(opened).error();
  // Name, size and kind are taken from here on from the opened metadata, not from `transfer`.
  const FileMeta meta = opened->meta;
  const crypto::Secret32 file_key = opened->file_key;

  if (client->needs_approval(transfer.from_device_id)) {
    CoreEvent request = CoreEvent::IncomingRequest{transfer.id, transfer.from_device_id, meta.name, meta.size,
                                                   TransferMode::Relay};
    // Coroutine calls with by-value arguments stay outside co_await expressions (g++ 12).
    auto waiting = client::wait_for_approval(client, sink, transfer.id, std::move(request), std::nullopt);
    const auto outcome = co_await std::move(waiting);
    switch (outcome) {
      case client::ApprovalOutcome::Accepted:
        break;
      case client::ApprovalOutcome::Refused: {
        auto cancelling = client->api->cancel_transfer(transfer.id);
        auto cancelled = co_await std::move(cancelling);
        (void)cancelled;  // the refusal stands whatever the server says
        co_return CoreError::declined("refused");
      }
      case client::ApprovalOutcome::Dropped:
      case client::ApprovalOutcome::TimedOut:
        // The same error kind as a refusal, so receive_relay emits IncomingDeclined for both; the
        // text does not reach the event.
        co_return CoreError::declined("timeout");
    }
  }

  if (sink)
    sink(CoreEvent::IncomingStarted{transfer.id, transfer.from_device_id, meta.name, meta.size, TransferMode::Relay});
  auto progress = download_progress(sink, transfer.id);
  auto downloading = download_relay_payload(client->api, transfer, meta.name, client->options.download_dir,
                                            std::move(progress), file_key, meta.size, options.download);
  auto path = co_await std::move(downloading);
  if (!path.ok()) co_return std::move(path).error();

  // The download is complete at this point; the captures by reference hold because the coroutine
  // waits for the pool.
  co_await run_blocking([&] {
    client::finish_incoming(sink, client->options.download_dir, transfer.id, transfer.from_device_id, meta.kind,
                            *path);
  });
  co_return ok_status();
}

}  // namespace

void start_incoming_transfer(asio::any_io_executor ex, std::shared_ptr<client::CoreClient> client, Transfer transfer,
                             EventSink sink, TransferTaskOptions options) {
  {
    // Testing and inserting in one locked call lets only one of two simultaneous announcements
    // win. The block ends the lock before the task is spawned, since that task locks the same set
    // when it ends.
    auto set = client->in_flight.lock();
    if (!set->insert(transfer.id).second) return;
  }
  asio::co_spawn(ex, receive_relay(std::move(client), std::move(transfer), std::move(sink), std::move(options)),
                 asio::detached);
}

asio::awaitable<void> receive_relay(std::shared_ptr<client::CoreClient> client, Transfer transfer, EventSink sink,
                                    TransferTaskOptions options) {
  // Made before the first suspension, so the id is released on return, on an exception and when
  // the suspended frame is destroyed. It goes last, after the closing event: an announcement of
  // the same id arriving before then is still dropped.
  InFlightEntry entry{client, transfer.id};
  Status outcome = co_await receive(client, transfer, sink, options);
  // The sender turns to the relay after its direct attempt failed: a partial of that attempt
  // is now of no use (the sweep asks the server which transfers are over).
  client->partial_sweep->wake();
  if (outcome.ok() || !sink) co_return;
  // Both the user's no and an approval closed without an answer arrive here as Declined; other
  // errors carry their display text.
  if (outcome.error().is(ErrorKind::Declined)) {
    sink(CoreEvent::IncomingDeclined{transfer.id});
  } else {
    sink(CoreEvent::IncomingFailed{transfer.id, outcome.error().display()});
  }
}

}  // namespace quil::relay
