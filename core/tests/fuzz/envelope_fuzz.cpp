// Fuzz target: the metadata envelope of a relayed transfer and the base64url keys, both
// outside input (from the server's transfer records and device lists).
//   - base64url_decode: what decodes encodes back to text that decodes to the same bytes;
//     decode_key32 agrees with it on every 32-byte result.
//   - unwrap_metadata on the input as text and on the input as the envelope's binary form:
//     only Crypto or Json errors, and nothing opens without the recipient's key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/envelope.hpp"
#include "crypto/keys.hpp"

namespace {

const quil::crypto::Secret32& own_secret() {
  static const quil::crypto::Secret32 s = [] {
    quil::crypto::Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return quil::crypto::Secret32(b);
  }();
  return s;
}

void check_unwrap(std::string_view text) {
  auto r = quil::crypto::unwrap_metadata(own_secret(), text);
  // Random bytes cannot carry a valid tag for a key they do not know.
  if (r.ok()) std::abort();
  auto k = r.error().kind();
  if (k != quil::ErrorKind::Crypto && k != quil::ErrorKind::Json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quil::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = base64url_decode(text);
  if (decoded.ok()) {
    auto again = base64url_decode(base64url_encode(decoded.value()));
    if (!again.ok() || again.value() != decoded.value()) std::abort();
  } else if (decoded.error().kind() != quil::ErrorKind::Crypto) {
    std::abort();
  }
  auto key = decode_key32(text);
  if (key.ok() != (decoded.ok() && decoded.value().size() == 32)) std::abort();
  if (key.ok() && !std::equal(key.value().begin(), key.value().end(), decoded.value().begin())) std::abort();

  check_unwrap(text);
  check_unwrap(base64url_encode(std::span<const std::uint8_t>(data, size)));
  return 0;
}
