// CoreEvent: what the core reports to its host (the desktop forwards each one to the front
// end as "quil-event"), and the sink that receives them.
//
// write_core_event gives one compact JSON object whose first key is "type" (the variant's
// tag: "listening", "connected", "disconnected", "devicesChanged", "incomingRequest",
// "incomingDeclined", "incomingStarted", "incomingProgress", "incomingCompleted",
// "incomingText", "incomingFailed", "outgoingCompleted") followed by the variant's keys in
// order. A path that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters" (the event is then not sent); any other text that is not UTF-8 fails too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/transfer.hpp"

namespace quil {

struct CoreEvent {
  struct Listening {
    std::vector<std::string> lan_addresses;  // "address:port", IPv6 in brackets
    bool operator==(const Listening&) const = default;
  };
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
  };
  struct DevicesChanged {
    std::vector<std::string> devices;  // identifiers, in the server's order
    bool operator==(const DevicesChanged&) const = default;
  };
  struct IncomingRequest {
    std::string transfer_id;
    std::string from_device_id;
    std::string name;
    std::uint64_t size = 0;
    TransferMode mode = TransferMode::Direct;
    bool operator==(const IncomingRequest&) const = default;
  };
  struct IncomingDeclined {
    std::string transfer_id;
    bool operator==(const IncomingDeclined&) const = default;
  };
  struct IncomingStarted {
    std::string transfer_id;
    std::string from_device_id;
    std::string name;
    std::uint64_t size = 0;
    TransferMode mode = TransferMode::Direct;
    bool operator==(const IncomingStarted&) const = default;
  };
  struct IncomingProgress {
    std::string transfer_id;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    bool operator==(const IncomingProgress&) const = default;
  };
  struct IncomingCompleted {
    std::string transfer_id;
    std::filesystem::path path;
    bool operator==(const IncomingCompleted&) const = default;
  };
  struct IncomingText {
    std::string transfer_id;
    std::string from_device_id;
    std::string text;
    bool operator==(const IncomingText&) const = default;
  };
  struct IncomingFailed {
    std::string transfer_id;
    std::string error;  // the display text of the CoreError
    bool operator==(const IncomingFailed&) const = default;
  };
  struct OutgoingCompleted {
    std::string transfer_id;
    bool operator==(const OutgoingCompleted&) const = default;
  };
  using Kind = std::variant<Listening, Connected, Disconnected, DevicesChanged, IncomingRequest, IncomingDeclined,
                            IncomingStarted, IncomingProgress, IncomingCompleted, IncomingText, IncomingFailed,
                            OutgoingCompleted>;

  Kind value;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  CoreEvent(K&& k) : value(std::forward<K>(k)) {}

  // The "type" text of the variant.
  std::string_view type() const;
  template <class K>
  bool is() const { return std::holds_alternative<K>(value); }
  template <class K>
  const K* get() const { return std::get_if<K>(&value); }
  bool operator==(const CoreEvent&) const = default;
};

Result<std::string> write_core_event(const CoreEvent& e);

// The host's receiver of events: shared, callable from any task or thread at any time; it
// takes the event by value and returns promptly (the core never waits for its handling).
using EventSink = std::function<void(CoreEvent)>;

}  // namespace quil
