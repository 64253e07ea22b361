#include "update/pending_update.hpp"

#include "host/context.hpp"
#include "records/json.hpp"

namespace quil::desktop {

namespace update {

Result<std::string> write_update_info(const UpdateInfo& info) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string(info.version);
  w.key("notes");
  if (info.notes)
    w.string(*info.notes);
  else
    w.null();
  w.end_object();
  return std::move(w).finish();
}

UpdaterSettings compiled_updater_settings() {
  UpdaterSettings s;
  s.endpoint = std::string(update_endpoint());
  s.pubkey = std::string(updater_public_key());
  s.current_version = std::string(kAppVersion);
  return s;
}

}  // namespace update

std::optional<update::UpdateInfo> pending_update_info(const PendingUpdate* pending) {
  if (!pending) return std::nullopt;
  return pending->info();
}

}  // namespace quil::desktop
