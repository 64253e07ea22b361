/*
 * Keeps a map from public keys to strings behind a lock: readers take it shared, and replace swaps
 * the whole map under the write lock, so no reader sees a half-updated one.
 */
#include "quic/directory.hpp"

#include <utility>

namespace quil::quic {

DeviceDirectory::DeviceDirectory() : map_("directory lock") {}
DeviceDirectory::DeviceDirectory(Map initial) : map_("directory lock", std::move(initial)) {}

void DeviceDirectory::replace(Map entries) {
  auto g = map_.write();
  *g = std::move(entries);
}

// Returns a copy, which stays valid after the lock is released.
std::optional<std::string> DeviceDirectory::lookup(const PublicKey& key) const {
  auto g = map_.read();
  auto it = g->find(key);
  if (it == g->end()) return std::nullopt;
  return it->second;
}

bool DeviceDirectory::contains(const PublicKey& key) const {
  auto g = map_.read();
  return g->count(key) != 0;
}

std::size_t DeviceDirectory::size() const {
  auto g = map_.read();
  return g->size();
}

}  // namespace quil::quic
