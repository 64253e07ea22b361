// Server API records: devices, pairing codes, the account, registration, error bodies.
//
// Each read_X takes one JSON text (the answer body) and gives the record or a Json
// CoreError carrying the reader's message (rules in records/reader.hpp). Each write_X gives
// compact JSON in table order (absent optional values left out), or a Json error when a
// text is not UTF-8. Plain data: no state, no I/O, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/reader.hpp"

namespace quil {

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string sign_public_key;   // "signPublicKey", base64url, as received
  std::string enc_public_key;    // "encPublicKey", base64url, as received
  bool online = false;
  std::vector<std::string> lan_addresses;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  bool current = false;
  bool shared = false;           // false when missing
  std::optional<std::string> owner_email;
  std::optional<std::string> owner_name;
  bool operator==(const Device&) const = default;
};

struct Devices {
  std::vector<Device> devices;
  bool operator==(const Devices&) const = default;
};

struct NamedDevice {
  std::string id;
  std::string name;
  bool operator==(const NamedDevice&) const = default;
};

struct PairingCode {
  std::string code;
  std::string expires_at;
  std::vector<NamedDevice> devices;  // empty when missing
  bool operator==(const PairingCode&) const = default;
};

struct Redeemed {
  std::string owner_email;
  std::string owner_name;      // empty when missing
  std::string owner_user_id;   // empty when missing
  std::vector<NamedDevice> devices;  // empty when missing
  bool operator==(const Redeemed&) const = default;
};

struct Account {
  std::string user_id;
  std::string email;
  std::string display_name;
  bool operator==(const Account&) const = default;
};

struct Registered {
  std::string user_id;
  bool operator==(const Registered&) const = default;
};

struct ApiError {
  std::string error;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// What redeem_pairing_code hands to the front end: {"deviceNames":[..],"ownerName":..,"ownerEmail":..}
struct RedeemSummary {
  std::vector<std::string> device_names;
  std::string owner_name;
  std::string owner_email;
  bool operator==(const RedeemSummary&) const = default;
};

Result<Device> read_device(std::string_view text);
Result<Devices> read_devices(std::string_view text);
Result<NamedDevice> read_named_device(std::string_view text);
Result<PairingCode> read_pairing_code(std::string_view text);
Result<Redeemed> read_redeemed(std::string_view text);
Result<Account> read_account(std::string_view text);
Result<Registered> read_registered(std::string_view text);
Result<ApiError> read_api_error(std::string_view text);

Result<std::string> write_device(const Device& d);
Result<std::string> write_devices(const Devices& d);
Result<std::string> write_pairing_code(const PairingCode& p);
Result<std::string> write_redeemed(const Redeemed& r);
Result<std::string> write_account(const Account& a);
Result<std::string> write_registered(const Registered& r);
Result<std::string> write_api_error(const ApiError& e);

// The names of the redeemed devices in order, the owner's name and e-mail address.
RedeemSummary redeem_summary(const Redeemed& r);
Result<std::string> write_redeem_summary(const RedeemSummary& s);

// The name by which the program shows a device: "name de owner" for a device of another
// account (owner name, else the e-mail address before its first "@"), the name alone for
// the account's own devices. Looks at the owner fields only, never at `shared`.
std::string device_label(const Device& d);

}  // namespace quil

namespace quil::json {
template <> struct RecordSchema<Device> { static const Schema<Device>& get(); };
template <> struct RecordSchema<Devices> { static const Schema<Devices>& get(); };
template <> struct RecordSchema<NamedDevice> { static const Schema<NamedDevice>& get(); };
template <> struct RecordSchema<PairingCode> { static const Schema<PairingCode>& get(); };
template <> struct RecordSchema<Redeemed> { static const Schema<Redeemed>& get(); };
template <> struct RecordSchema<Account> { static const Schema<Account>& get(); };
template <> struct RecordSchema<Registered> { static const Schema<Registered>& get(); };
template <> struct RecordSchema<ApiError> { static const Schema<ApiError>& get(); };
template <> struct RecordSchema<RedeemSummary> { static const Schema<RedeemSummary>& get(); };
}  // namespace quil::json
