// Minisign signatures, checked with libsodium.
//
// Contract
// - parse_public_key(text): the updater's key setting: base64 of the two-line public key file
//   ("untrusted comment: ..." then the key line), or the key file's text itself. The key line
//   is base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
// - parse_signature(text): a release's "signature" value: base64 of the four-line signature
//   document (or the document itself): untrusted comment, signature line (base64 of "Ed" or
//   "ED", the key id, a 64-byte signature), "trusted comment: <text>", and the 64-byte global
//   signature over the signature and the trusted comment's text.
// - SignatureCheck: fed the file's bytes in pieces (update), then finish(): the key ids must
//   match, the signature must verify over the file ("Ed") or over its BLAKE2b-512 ("ED",
//   hashed as it streams), and the global signature must verify. Every failure is one text;
//   nothing is accepted on a partial match.
// - Plain data; any thread. A SignatureCheck is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "update/outcome.hpp"

namespace quil::desktop::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Outcome<PublicKey> parse_public_key(std::string_view text);
Outcome<Signature> parse_signature(std::string_view text);

class SignatureCheck {
 public:
  SignatureCheck(PublicKey key, Signature signature);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  void update(std::string_view bytes);
  Outcome<void> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quil::desktop::update
