// Transfer and share records of the server API.
//
// Readers follow records/reader.hpp. TransferMode and TransferState texts are matched
// exactly ("direct", "relay"; "offered", "uploaded", "completed", "cancelled", "expired").
// write_create_transfer gives the request body with its keys sorted (batchId, when present,
// then encryptedMeta, mode, size, toDeviceId). write_shares gives {"granted":[..],
// "received":[..]} with every Share written by write_share: all seven keys in table order,
// every value a string. Plain data: no state, no I/O, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/reader.hpp"

namespace quil {

enum class TransferMode : std::uint8_t { Direct, Relay };
enum class TransferState : std::uint8_t { Offered, Uploaded, Completed, Cancelled, Expired };

// "direct" / "relay"
std::string_view transfer_mode_text(TransferMode m);
// "offered", "uploaded", "completed", "cancelled", "expired" (the transfer list's state filter)
std::string_view transfer_state_text(TransferState s);

struct Transfer {
  std::string id;
  std::optional<std::string> batch_id;
  std::string from_device_id;
  std::string to_device_id;
  TransferMode mode = TransferMode::Direct;
  TransferState state = TransferState::Offered;
  std::uint64_t size = 0;
  std::string encrypted_meta;
  std::optional<std::uint64_t> blob_size;
  std::string created_at;
  std::string updated_at;
  std::string expires_at;
  bool operator==(const Transfer&) const = default;
};

struct Transfers {
  std::vector<Transfer> transfers;
  bool operator==(const Transfers&) const = default;
};

// The body of the create operation "/transfers"; written, never read.
struct CreateTransfer {
  std::string to_device_id;
  TransferMode mode = TransferMode::Direct;
  std::uint64_t size = 0;
  std::string encrypted_meta;
  std::optional<std::string> batch_id;  // left out when absent
  bool operator==(const CreateTransfer&) const = default;
};

struct Share {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string user_id;  // empty when missing
  std::string email;
  std::string name;     // empty when missing
  std::string created_at;
  bool operator==(const Share&) const = default;
};

struct Shares {
  std::vector<Share> granted;
  std::vector<Share> received;
  bool operator==(const Shares&) const = default;
};

Result<Transfer> read_transfer(std::string_view text);
Result<Transfers> read_transfers(std::string_view text);
Result<Share> read_share(std::string_view text);
Result<Shares> read_shares(std::string_view text);

Result<std::string> write_transfer(const Transfer& t);
Result<std::string> write_transfers(const Transfers& t);
Result<std::string> write_create_transfer(const CreateTransfer& c);
Result<std::string> write_shares(const Shares& s);
// Appends one Share object to a compact text being written.
void write_share(json::Writer& w, const Share& s);

}  // namespace quil

namespace quil::json {
template <> struct EnumTexts<TransferMode> { static std::span<const EnumEntry<TransferMode>> get(); };
template <> struct EnumTexts<TransferState> { static std::span<const EnumEntry<TransferState>> get(); };
template <> struct RecordSchema<Transfer> { static const Schema<Transfer>& get(); };
template <> struct RecordSchema<Transfers> { static const Schema<Transfers>& get(); };
template <> struct RecordSchema<CreateTransfer> { static const Schema<CreateTransfer>& get(); };
template <> struct RecordSchema<Share> { static const Schema<Share>& get(); };
template <> struct RecordSchema<Shares> { static const Schema<Shares>& get(); };
}  // namespace quil::json
