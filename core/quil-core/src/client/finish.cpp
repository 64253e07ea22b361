// The report of a received transfer to the host.
#include <fstream>
#include <iterator>

#include "client/direct.hpp"
#include "records/json.hpp"

namespace quil::client {

namespace fs = std::filesystem;

namespace {

// Whether `dir` lies strictly inside `base` (lexically).
bool strictly_inside(const fs::path& dir, const fs::path& base) {
  // With base /d, dir /d/a yields "a" and passes, while /d yields "." and /x yields "../x", both
  // refused.
  fs::path rel = dir.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

void finish_incoming(const EventSink& sink, const fs::path& download_dir, const std::string& transfer_id,
                     const std::string& from_device_id, const std::optional<std::string>& kind, const fs::path& path) {
  if (kind && *kind == "text") {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // Checking the size first keeps a large file out of memory. A failure here, in the read or in
    // the UTF-8 check falls through to IncomingCompleted with the file left in place.
    if (!ec && size <= kMaxTextBytes) {
      std::string text;
      bool read_ok = false;
      {
        std::ifstream in(path, std::ios::binary);
        if (in) {
          text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          read_ok = !in.bad();
        }
      }
      if (read_ok && json::valid_utf8(text)) {
        fs::remove(path, ec);
        // Removing a non-empty folder fails and ends the climb, so folders holding other files
        // survive; strictly_inside stops it before the download directory itself.
        for (fs::path dir = path.parent_path(); strictly_inside(dir, download_dir); dir = dir.parent_path()) {
          if (!fs::remove(dir, ec) || ec) break;
        }
        if (sink) sink(CoreEvent::IncomingText{transfer_id, from_device_id, std::move(text)});
        return;
      }
    }
  }
  if (sink) sink(CoreEvent::IncomingCompleted{transfer_id, path});
}

}  // namespace quil::client
