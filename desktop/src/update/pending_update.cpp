#include "update/pending_update.hpp"

#include "host/context.hpp"

namespace quil::desktop {

namespace update {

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
