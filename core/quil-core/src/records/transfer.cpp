#include "records/transfer.hpp"

#include <array>

namespace quil {

using json::defaulted;
using json::optional;
using json::required;

std::string_view transfer_mode_text(TransferMode m) { return json::enum_text(m); }
std::string_view transfer_state_text(TransferState s) { return json::enum_text(s); }

Result<Transfer> read_transfer(std::string_view text) { return json::read<Transfer>(text); }
Result<Transfers> read_transfers(std::string_view text) { return json::read<Transfers>(text); }
Result<Share> read_share(std::string_view text) { return json::read<Share>(text); }
Result<Shares> read_shares(std::string_view text) { return json::read<Shares>(text); }

Result<std::string> write_transfer(const Transfer& t) { return json::write(t); }
Result<std::string> write_transfers(const Transfers& t) { return json::write(t); }
Result<std::string> write_create_transfer(const CreateTransfer& c) { return json::write(c); }
Result<std::string> write_shares(const Shares& s) { return json::write(s); }
void write_share(json::Writer& w, const Share& s) { json::Codec<Share>::write(w, s); }

}  // namespace quil

namespace quil::json {

std::span<const EnumEntry<TransferMode>> EnumTexts<TransferMode>::get() {
  static constexpr std::array<EnumEntry<TransferMode>, 2> e{{
      {"direct", TransferMode::Direct},
      {"relay", TransferMode::Relay},
  }};
  return e;
}

std::span<const EnumEntry<TransferState>> EnumTexts<TransferState>::get() {
  static constexpr std::array<EnumEntry<TransferState>, 5> e{{
      {"offered", TransferState::Offered},
      {"uploaded", TransferState::Uploaded},
      {"completed", TransferState::Completed},
      {"cancelled", TransferState::Cancelled},
      {"expired", TransferState::Expired},
  }};
  return e;
}

const Schema<Transfer>& RecordSchema<Transfer>::get() {
  static const Schema<Transfer> s{"struct Transfer",
                                  {
                                      required<&Transfer::id>("id"),
                                      optional<&Transfer::batch_id>("batchId"),
                                      required<&Transfer::from_device_id>("fromDeviceId"),
                                      required<&Transfer::to_device_id>("toDeviceId"),
                                      required<&Transfer::mode>("mode"),
                                      required<&Transfer::state>("state"),
                                      required<&Transfer::size>("size"),
                                      required<&Transfer::encrypted_meta>("encryptedMeta"),
                                      optional<&Transfer::blob_size>("blobSize"),
                                      required<&Transfer::created_at>("createdAt"),
                                      required<&Transfer::updated_at>("updatedAt"),
                                      required<&Transfer::expires_at>("expiresAt"),
                                  }};
  return s;
}

const Schema<Transfers>& RecordSchema<Transfers>::get() {
  static const Schema<Transfers> s{"struct Transfers", {required<&Transfers::transfers>("transfers")}};
  return s;
}

// Keys sorted: the body is a generic JSON value whose objects keep their keys in order.
const Schema<CreateTransfer>& RecordSchema<CreateTransfer>::get() {
  static const Schema<CreateTransfer> s{"struct CreateTransfer",
                                        {
                                            optional<&CreateTransfer::batch_id>("batchId"),
                                            required<&CreateTransfer::encrypted_meta>("encryptedMeta"),
                                            required<&CreateTransfer::mode>("mode"),
                                            required<&CreateTransfer::size>("size"),
                                            required<&CreateTransfer::to_device_id>("toDeviceId"),
                                        }};
  return s;
}

const Schema<Share>& RecordSchema<Share>::get() {
  static const Schema<Share> s{"struct Share",
                               {
                                   required<&Share::id>("id"),
                                   required<&Share::device_id>("deviceId"),
                                   required<&Share::device_name>("deviceName"),
                                   defaulted<&Share::user_id>("userId"),
                                   required<&Share::email>("email"),
                                   defaulted<&Share::name>("name"),
                                   required<&Share::created_at>("createdAt"),
                               }};
  return s;
}

const Schema<Shares>& RecordSchema<Shares>::get() {
  static const Schema<Shares> s{"struct Shares",
                                {required<&Shares::granted>("granted"), required<&Shares::received>("received")}};
  return s;
}

}  // namespace quil::json
