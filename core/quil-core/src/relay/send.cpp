// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/send.hpp"

#include <utility>

#include "api/api_client.hpp"
#include "client/direct.hpp"
#include "crypto/envelope.hpp"
#include "crypto/keys.hpp"
#include "util/blocking_pool.hpp"
#include "util/memory.hpp"
#include "util/log.hpp"

namespace quil::relay {

namespace {

constexpr std::string_view kLogTarget = "quil_core::client";

CreateTransfer transfer_request(const Device& target, const discovery::FileEntry& item,
                                const std::string& encrypted_meta, const std::optional<std::string>& batch_id,
                                TransferMode mode) {
  CreateTransfer req;
  req.to_device_id = target.id;
  req.mode = mode;
  req.size = item.size;
  req.encrypted_meta = encrypted_meta;
  req.batch_id = batch_id;
  return req;
}

}  // namespace

boost::asio::awaitable<Result<SendOutcome>> send_file(std::shared_ptr<client::CoreClient> client,
                                                      Device target, discovery::FileEntry item,
                                                      std::optional<std::string> batch_id,
                                                      ProgressFn progress, SendRoute route,
                                                      ClientRestart restarted, BatchPath* batch) {
  if (target.current) co_return CoreError::protocol("cannot send to this same device");

  FileMeta meta;
  meta.name = item.name;
  meta.size = item.size;
  meta.modified_at = item.modified_at;
  meta.kind = item.kind;

  auto recipient = crypto::decode_key32(target.enc_public_key);
  if (!recipient.ok()) co_return std::move(recipient).error();
  auto wrapped = crypto::wrap_metadata(*recipient, meta);
  if (!wrapped.ok()) co_return std::move(wrapped).error();

  bool try_direct = route != SendRoute::RelayOnly;
  Device dial_target = target;
  if (try_direct && route == SendRoute::Auto && batch && batch->unreachable_at) {
    // A device that came back reports new addresses; until then the batch does not wait
    // for it again item after item.
    auto current = client->find_device(target.id);
    const std::vector<std::string> now = current.ok() ? current->lan_addresses : target.lan_addresses;
    if (now == *batch->unreachable_at) {
      try_direct = false;
      log::debug(kLogTarget, "direct path unreachable earlier in this batch, using relay", {{"device", target.name}});
    } else {
      batch->dial_addresses = now;
    }
  }
  if (batch && batch->dial_addresses) dial_target.lan_addresses = *batch->dial_addresses;
  if (try_direct) {
    client::DirectResume resume;
    client::DirectReport report;
    auto request = transfer_request(target, item, wrapped->encrypted_meta, batch_id, TransferMode::Direct);
    auto attempt = client::send_direct(client, dial_target, item, meta, request, progress, &resume, &report);
    auto direct = co_await std::move(attempt);
    // Our own host closed the endpoint under the attempt (a restart of its receiver): the same
    // transfer goes on directly with the client that runs now.
    for (int tries = 0; !direct.ok() && restarted && client->endpoint.endpoint.is_closed() && tries < 3; ++tries) {
      auto finding = restarted(client);
      auto next = co_await std::move(finding);
      if (!next || next == client) break;
      client = std::move(next);
      auto again = client::send_direct(client, dial_target, item, meta, request, progress, &resume, &report);
      direct = co_await std::move(again);
    }
    if (batch) {
      // Our own closed endpoint reaches nobody; that says nothing of the device.
      if (report.unreachable && !client->endpoint.endpoint.is_closed())
        batch->unreachable_at = dial_target.lan_addresses;
      else
        batch->unreachable_at.reset();
    }
    if (resume.transfer_id) {
      auto cancelling = client->api->cancel_transfer(*resume.transfer_id);
      (void)co_await std::move(cancelling);
    }
    if (direct.ok()) co_return SendOutcome{std::move(direct).value(), TransferMode::Direct};
    if (route == SendRoute::DirectOnly) co_return std::move(direct).error();
    const CoreError& e = direct.error();
    if (e.is(ErrorKind::Declined) && e.reason() == "refused") co_return std::move(direct).error();
    // The relay would ask the same server first, and wait for it just as long.
    if (report.server_unanswered) co_return std::move(direct).error();
    log::info(kLogTarget, "direct transfer unavailable, using relay",
              {{"device", target.name}, {"error", e.display()}});
  }

  auto created = co_await client->api->create_transfer(
      transfer_request(target, item, wrapped->encrypted_meta, batch_id, TransferMode::Relay));
  if (!created.ok()) co_return std::move(created).error();
  const std::string transfer_id = created->id;

  auto source = item.source;
  auto opened = co_await run_blocking([&source]() -> Result<discovery::ReadOnlyFile> {
    if (!source) return CoreError::io(std::make_error_code(std::errc::bad_file_descriptor));
    return source->open();
  });
  // The created transfer is left as it is: it expires on the server.
  if (!opened.ok()) co_return std::move(opened).error();

  const std::uint64_t length = relay_payload_length(item.size);
  std::shared_ptr<UploadStream> stream =
      new_upload_stream(std::move(opened).value(), wrapped->file_key, item.size, std::move(progress));
  auto uploaded = co_await client->api->upload_blob(transfer_id, upload_body(stream), length);
  stream.reset();  // closes the file and wipes the stream's key copy
  if (item.size >= kLargeTransferBytes) {
    auto trim = [] { give_back_idle_memory(); };
    co_await run_blocking(trim);
  }
  if (!uploaded.ok()) {
    auto cancelled = co_await client->api->cancel_transfer(transfer_id);
    (void)cancelled;
    co_return std::move(uploaded).error();
  }
  co_return SendOutcome{transfer_id, TransferMode::Relay};
}

}  // namespace quil::relay
