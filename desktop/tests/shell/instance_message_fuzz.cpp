// Fuzz target: the reader of the second start's message. The first byte sets the size
// limit and how the rest is cut into pieces; the rest is what one connection sends. The
// reader must never hold more than the limit, must take every byte while it wants more and
// none after it is done, and must read back what encode_start wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/instance_message.hpp"

using quil::desktop::shell::StartReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 16 + std::size_t(data[0] & 0x0f) * 64;  // 16 .. 976 bytes
  const std::size_t piece = 1 + (data[0] >> 4);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  StartReader reader(limit);
  std::size_t fed = 0;
  while (!rest.empty() && reader.state() == StartReader::State::More) {
    std::string_view chunk = rest.substr(0, piece);
    const std::size_t took = reader.feed(chunk);
    if (took > chunk.size()) std::abort();
    if (reader.state() == StartReader::State::More && took != chunk.size()) std::abort();
    fed += took;
    rest.remove_prefix(took);
    if (took < chunk.size()) break;
  }
  if (fed > limit && reader.state() == StartReader::State::Done) std::abort();
  if (reader.state() == StartReader::State::Done) {
    auto start = reader.take();
    std::size_t held = start.cwd.size();
    for (const auto& a : start.args) held += a.size();
    if (held > limit) std::abort();
    // What was read is written back the same way, byte for byte.
    const std::string again = quil::desktop::shell::encode_start(start.args, start.cwd);
    if (again != std::string_view(reinterpret_cast<const char*>(data + 1), fed)) std::abort();
    StartReader second(limit);
    if (second.feed(again) != again.size() || second.state() != StartReader::State::Done) std::abort();
  }
  return 0;
}
