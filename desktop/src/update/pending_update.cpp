#include "update/pending_update.hpp"

#include "host/context.hpp"

namespace quil::desktop {

namespace update {

// The version is written out in both constants; they must not drift apart.
static_assert(kUserAgent.substr(kUserAgent.find('/') + 1) == kAppVersion,
              "the updater's User-Agent names another version than the program's");

UpdaterSettings compiled_updater_settings() {
  UpdaterSettings s;
  s.endpoint = std::string(update_endpoint());
  s.pubkey = std::string(updater_public_key());
  s.current_version = std::string(kAppVersion);
  return s;
}

}  // namespace update

std::optional<UpdateInfo> pending_update_info(const PendingUpdate* pending) {
  if (!pending) return std::nullopt;
  return pending->info();
}

}  // namespace quil::desktop
