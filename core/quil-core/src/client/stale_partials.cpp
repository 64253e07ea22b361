// Removing partial files that no transfer will come back for.
#include "client/direct.hpp"
#include "util/log.hpp"

namespace quil::client {

namespace fs = std::filesystem;

void remove_stale_partials(const fs::path& download_dir, std::chrono::hours max_age, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(download_dir / kPartialFolder, ec);
  if (ec) return;  // no partial folder yet
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const fs::path ext = p.extension();
    if (ext != ".direct" && ext != ".relay") continue;
    std::error_code e;
    // symlink_status: a link planted under such a name is not followed (nor removed).
    if (!fs::is_regular_file(fs::symlink_status(p, e)) || e) continue;
    const auto written = fs::last_write_time(p, e);
    if (e || now - written <= max_age) continue;
    if (fs::remove(p, e) && !e) ++removed;
  }
  if (removed > 0)
    log::info("quil_core::client", "removed stale partial files", {{"count", std::to_string(removed)}});
}

}  // namespace quil::client
