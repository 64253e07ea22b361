#include "records/api.hpp"

namespace quil {

using json::defaulted;
using json::optional;
using json::required;

Result<Device> read_device(std::string_view text) { return json::read<Device>(text); }
Result<Devices> read_devices(std::string_view text) { return json::read<Devices>(text); }
Result<NamedDevice> read_named_device(std::string_view text) { return json::read<NamedDevice>(text); }
Result<PairingCode> read_pairing_code(std::string_view text) { return json::read<PairingCode>(text); }
Result<Redeemed> read_redeemed(std::string_view text) { return json::read<Redeemed>(text); }
Result<Account> read_account(std::string_view text) { return json::read<Account>(text); }
Result<Registered> read_registered(std::string_view text) { return json::read<Registered>(text); }
Result<ApiError> read_api_error(std::string_view text) { return json::read<ApiError>(text); }

Result<std::string> write_device(const Device& d) { return json::write(d); }
Result<std::string> write_devices(const Devices& d) { return json::write(d); }
Result<std::string> write_pairing_code(const PairingCode& p) { return json::write(p); }
Result<std::string> write_redeemed(const Redeemed& r) { return json::write(r); }
Result<std::string> write_account(const Account& a) { return json::write(a); }
Result<std::string> write_registered(const Registered& r) { return json::write(r); }
Result<std::string> write_api_error(const ApiError& e) { return json::write(e); }

RedeemSummary redeem_summary(const Redeemed& r) {
  RedeemSummary s;
  s.device_names.reserve(r.devices.size());
  for (const NamedDevice& d : r.devices) s.device_names.push_back(d.name);
  s.owner_name = r.owner_name;
  s.owner_email = r.owner_email;
  return s;
}

Result<std::string> write_redeem_summary(const RedeemSummary& s) { return json::write(s); }

std::string device_label(const Device& d) {
  if (d.owner_name && !d.owner_name->empty()) return d.name + " de " + *d.owner_name;
  if (!d.owner_email) return d.name;
  const std::string& email = *d.owner_email;
  return d.name + " de " + email.substr(0, email.find('@'));
}

}  // namespace quil

namespace quil::json {

const Schema<Device>& RecordSchema<Device>::get() {
  static const Schema<Device> s{"struct Device",
                                {
                                    required<&Device::id>("id"),
                                    required<&Device::name>("name"),
                                    required<&Device::platform>("platform"),
                                    required<&Device::sign_public_key>("signPublicKey"),
                                    required<&Device::enc_public_key>("encPublicKey"),
                                    required<&Device::online>("online"),
                                    required<&Device::lan_addresses>("lanAddresses"),
                                    optional<&Device::last_seen_at>("lastSeenAt"),
                                    required<&Device::created_at>("createdAt"),
                                    required<&Device::current>("current"),
                                    defaulted<&Device::shared>("shared"),
                                    optional<&Device::owner_email>("ownerEmail"),
                                    optional<&Device::owner_name>("ownerName"),
                                }};
  return s;
}

const Schema<Devices>& RecordSchema<Devices>::get() {
  static const Schema<Devices> s{"struct Devices", {required<&Devices::devices>("devices")}};
  return s;
}

const Schema<NamedDevice>& RecordSchema<NamedDevice>::get() {
  static const Schema<NamedDevice> s{"struct NamedDevice",
                                     {required<&NamedDevice::id>("id"), required<&NamedDevice::name>("name")}};
  return s;
}

const Schema<PairingCode>& RecordSchema<PairingCode>::get() {
  static const Schema<PairingCode> s{"struct PairingCode",
                                     {
                                         required<&PairingCode::code>("code"),
                                         required<&PairingCode::expires_at>("expiresAt"),
                                         defaulted<&PairingCode::devices>("devices"),
                                     }};
  return s;
}

const Schema<Redeemed>& RecordSchema<Redeemed>::get() {
  static const Schema<Redeemed> s{"struct Redeemed",
                                  {
                                      required<&Redeemed::owner_email>("ownerEmail"),
                                      defaulted<&Redeemed::owner_name>("ownerName"),
                                      defaulted<&Redeemed::owner_user_id>("ownerUserId"),
                                      defaulted<&Redeemed::devices>("devices"),
                                  }};
  return s;
}

const Schema<Account>& RecordSchema<Account>::get() {
  static const Schema<Account> s{"struct Account",
                                 {
                                     required<&Account::user_id>("userId"),
                                     required<&Account::email>("email"),
                                     required<&Account::display_name>("displayName"),
                                 }};
  return s;
}

const Schema<Registered>& RecordSchema<Registered>::get() {
  static const Schema<Registered> s{"struct Registered", {required<&Registered::user_id>("userId")}};
  return s;
}

const Schema<ApiError>& RecordSchema<ApiError>::get() {
  static const Schema<ApiError> s{"struct ApiError",
                                  {required<&ApiError::error>("error"), required<&ApiError::message>("message")}};
  return s;
}

const Schema<RedeemSummary>& RecordSchema<RedeemSummary>::get() {
  static const Schema<RedeemSummary> s{"struct RedeemSummary",
                                       {
                                           required<&RedeemSummary::device_names>("deviceNames"),
                                           required<&RedeemSummary::owner_name>("ownerName"),
                                           required<&RedeemSummary::owner_email>("ownerEmail"),
                                       }};
  return s;
}

}  // namespace quil::json
