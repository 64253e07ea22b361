#include "commands/text.hpp"

#include "api/api_client.hpp"
#include "discovery/utf8.hpp"
#include "records/json.hpp"

namespace quil::desktop::commands {

std::string trim_text(std::string_view text) { return discovery::utf8::trim(text); }

std::string clean_server_address(std::string_view server) { return api::trim_server_url(trim_text(server)); }

namespace {
void write_one(json::Writer& w, const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!json::valid_utf8(s)) {
    w.fail("path contains invalid UTF-8 characters");
    return;
  }
  w.string(s);
}
}  // namespace

Result<std::string> write_path(const std::filesystem::path& path) {
  json::Writer w;
  write_one(w, path);
  return std::move(w).finish();
}

Result<std::string> write_paths(const std::vector<std::filesystem::path>& paths) {
  json::Writer w;
  w.begin_array();
  for (const auto& p : paths) write_one(w, p);
  w.end_array();
  return std::move(w).finish();
}

}  // namespace quil::desktop::commands
