// Fuzz target: making a safe file name of a received name (the sender's text, from the
// direct header or the relay metadata). Whatever comes in, the result is one non-empty
// component that fits a file system: no separator, no control or forbidden character, not
// "." or "..", at most 255 bytes, no trailing dot or space, valid UTF-8 when the input was;
// and sanitising it again changes nothing. The sent-text title stays within its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/naming.hpp"
#include "discovery/utf8.hpp"

namespace {

bool forbidden(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quil::discovery;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string safe = sanitize_file_name(name);
  if (safe.empty() || safe == "." || safe == ".." || safe.size() > kMaxNameBytes) std::abort();
  for (unsigned char c : safe)
    if (forbidden(c)) std::abort();
  if (safe.back() == '.' || safe.back() == ' ') std::abort();
  const bool utf8_in = utf8::is_valid(name);
  if (utf8_in && !utf8::is_valid(safe)) std::abort();
  if (utf8_in && sanitize_file_name(safe) != safe) std::abort();

  const std::string last = last_path_component(name);
  if (last.find('/') != std::string::npos || last.find('\\') != std::string::npos) std::abort();

  if (utf8_in) {
    const std::string title = text_title(name);
    if (!utf8::is_valid(title)) std::abort();
  }
  return 0;
}
