// Fuzz target: the relay payload decryptor, fed the payload as the download delivers it (in
// pieces of any size).
//   - The input itself as a payload, cut by its own first bytes: only Crypto or Protocol
//     errors, and random bytes never authenticate.
//   - The input as plaintext, sealed with the encryptor and cut the same way: it opens to
//     exactly the plaintext; with one bit flipped it never opens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "crypto/stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

quil::crypto::Secret32 file_key() {
  quil::crypto::Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  return quil::crypto::Secret32(b);
}

// Pushes `payload` in pieces whose sizes come from `cuts`, then finishes: the plaintext, or
// nullopt on an error (which must be of an expected kind).
std::optional<Bytes> open(const Bytes& payload, const std::uint8_t* cuts, std::size_t ncuts) {
  quil::crypto::RelayDecryptor d(file_key());
  Bytes out;
  std::size_t at = 0, c = 0;
  auto failed = [](const quil::CoreError& e) {
    if (e.kind() != quil::ErrorKind::Crypto && e.kind() != quil::ErrorKind::Protocol) std::abort();
    return std::nullopt;
  };
  while (at < payload.size()) {
    std::size_t piece = ncuts ? (static_cast<std::size_t>(cuts[c++ % ncuts]) * 97 + 1) : payload.size();
    piece = std::min(piece, payload.size() - at);
    auto r = d.push(std::span<const std::uint8_t>(payload.data() + at, piece));
    if (!r.ok()) return failed(r.error());
    out.insert(out.end(), r.value().begin(), r.value().end());
    at += piece;
  }
  auto r = d.finish();
  if (!r.ok()) return failed(r.error());
  out.insert(out.end(), r.value().begin(), r.value().end());
  return out;
}

Bytes seal(const Bytes& plain) {
  quil::crypto::RelayEncryptor e(file_key());
  Bytes out(e.prefix().begin(), e.prefix().end());
  std::size_t at = 0;
  constexpr std::size_t kSegment = 65536;
  while (plain.size() - at > kSegment) {
    auto s = e.seal_next(std::span<const std::uint8_t>(plain.data() + at, kSegment));
    if (!s.ok()) std::abort();
    out.insert(out.end(), s.value().begin(), s.value().end());
    at += kSegment;
  }
  auto s = e.seal_last(std::span<const std::uint8_t>(plain.data() + at, plain.size() - at));
  if (!s.ok()) std::abort();
  out.insert(out.end(), s.value().begin(), s.value().end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t ncuts = std::min<std::size_t>(size, 8);
  const Bytes input(data, data + size);

  if (open(input, data, ncuts).has_value() && size > 0) std::abort();

  const Bytes sealed = seal(input);
  auto opened = open(sealed, data, ncuts);
  if (!opened || *opened != input) std::abort();
  Bytes tampered = sealed;
  const std::size_t flip = size ? (static_cast<std::size_t>(data[0]) * 131 + size) % tampered.size() : 0;
  tampered[flip] ^= 0x01;
  if (open(tampered, data, ncuts).has_value()) std::abort();
  return 0;
}
