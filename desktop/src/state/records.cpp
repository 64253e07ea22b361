/*
 * Gives the accept policy, the transfer status and the transfer direction their texts: the
 * policy's sit in one table that the lookup by text scans, while the other two are spelled out in
 * their functions.
 */
#include "state/records.hpp"

#include <array>

namespace quil::json {

std::span<const EnumEntry<client::AcceptPolicy>> EnumTexts<client::AcceptPolicy>::get() {
  // Static storage keeps the returned span valid after the call. A new policy needs a row here and
  // a larger count than 3.
  static constexpr std::array<EnumEntry<client::AcceptPolicy>, 3> e{{
      {"always", client::AcceptPolicy::Always},
      {"ownDevices", client::AcceptPolicy::OwnDevices},
      {"ask", client::AcceptPolicy::Ask},
  }};
  return e;
}

}  // namespace quil::json

namespace quil::desktop {

std::string_view accept_policy_text(AcceptPolicy p) { return json::enum_text(p); }

std::optional<AcceptPolicy> accept_policy_from_text(std::string_view text) {
  for (const auto& e : json::EnumTexts<AcceptPolicy>::get())
    if (e.text == text) return e.value;
  return std::nullopt;
}

Result<AcceptPolicy> read_accept_policy(const json::Value& value) { return json::Codec<AcceptPolicy>::read(value); }

std::string_view transfer_status_text(TransferStatus s) {
  switch (s) {
    case TransferStatus::Pending: return "pending";
    case TransferStatus::Awaiting: return "awaiting";
    case TransferStatus::Active: return "active";
    case TransferStatus::Done: return "done";
    case TransferStatus::Failed: return "failed";
    case TransferStatus::Declined: return "declined";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "pending";
}

std::string_view transfer_direction_text(TransferDirection d) { return d == TransferDirection::In ? "in" : "out"; }

}  // namespace quil::desktop
