// DeviceDirectory: the shared map from a device's 32-byte Ed25519 public key to its device
// identifier.
//
// Contract
// - The listening side's certificate verifier and identify_peer read it for one lookup at a
//   time; the device-list reload replaces its whole content at once, so a reader sees either
//   the old or the new map, never a mixture.
// - Threading: every member is safe to call from any thread. The map sits behind the
//   read/write lock named "directory lock"; the lock is held only for one lookup or one swap,
//   never across a co_await. A holder that failed while holding it leaves the lock broken and
//   the next locker stops the process with the message "directory lock".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "util/sync.hpp"

namespace quil::quic {

using PublicKey = std::array<std::uint8_t, 32>;

class DeviceDirectory {
 public:
  using Map = std::map<PublicKey, std::string>;

  DeviceDirectory();
  explicit DeviceDirectory(Map initial);

  // Swaps in a whole new map (write lock).
  void replace(Map entries);
  // The device identifier for a key, or nullopt (read lock).
  std::optional<std::string> lookup(const PublicKey& key) const;
  bool contains(const PublicKey& key) const;
  std::size_t size() const;

 private:
  mutable quil::NamedRwLock<Map> map_;
};

}  // namespace quil::quic
