/*
 * Parses minisign public keys and signatures and verifies a file against them with libsodium. Both
 * parsers go through document(), which accepts plain or base64 text and splits it into lines, and
 * then decode the key or signature line at fixed byte offsets. Their results feed a
 * SignatureCheck, which takes the file in pieces through update() and gives its verdict only in
 * finish(). The signature's prehashed flag decides whether the pieces are hashed as they come or
 * collected whole.
 */
#include "update/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace quil::desktop::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init() returns 0 the first time, 1 if it has already run and a negative number on
// failure. The static runs it once, even with several threads, and remembers the answer.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Four characters yield three bytes, so 56 characters need 42; the extra 3 cover the rounding
  // down for lengths that are not a multiple of four.
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // When given an end pointer, libsodium stops at the first character that is not base64 and still
  // reports success. This comparison refuses such trailing text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty lines in the middle are kept, so that later lines keep their index, but a final newline
  // adds none: "a\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                             : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The minisign document: given as it is, or base64 of it (the release description's form).
std::optional<std::vector<std::string>> document(std::string_view text) {
  auto trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n')) trimmed.remove_prefix(1);
  std::string doc;
  if (trimmed.substr(0, kUntrusted.size()) == kUntrusted) {
    doc = std::string(trimmed);
  } else {
    auto bytes = base64(trimmed);
    if (!bytes) return std::nullopt;
    doc.assign(bytes->begin(), bytes->end());
  }
  auto lines = lines_of(doc);
  // Needed for the decoded form, whose content has not been looked at yet; it also refuses empty
  // text.
  if (lines.empty() || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return lines;
}

const char* kBadKey = "the updater public key could not be read";
const char* kBadSignature = "the update's signature could not be read";

}  // namespace

Outcome<PublicKey> parse_public_key(std::string_view text) {
  auto lines = document(text);
  if (!lines || lines->size() < 2) return failed(kBadKey);
  auto raw = base64((*lines)[1]);
  // 2 algorithm letters, 8 bytes of key id and 32 of key make 42, which fixes the offsets 2 and 10
  // below. The exact size keeps the copies within the buffer.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return failed(kBadKey);
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Outcome<Signature> parse_signature(std::string_view text) {
  auto lines = document(text);
  if (!lines || lines->size() < 4) return failed(kBadSignature);
  auto sig = base64((*lines)[1]);
  // 2 + 8 + 64 = 74 bytes. The second letter is judged separately, so that an unknown algorithm
  // gets a message of its own.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E') return failed(kBadSignature);
  Signature s;
  if ((*sig)[1] == 'D')
    s.prehashed = true;
  else if ((*sig)[1] != 'd')
    return failed("the update's signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  const std::string& trusted = (*lines)[2];
  if (trusted.compare(0, kTrusted.size(), kTrusted) != 0) return failed(kBadSignature);
  // Kept exactly as it stands after the prefix, because finish() verifies the global signature
  // over these very bytes.
  s.trusted_comment = trusted.substr(kTrusted.size());
  auto global = base64((*lines)[3]);
  if (!global || global->size() != 64) return failed(kBadSignature);
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Defined here so that the header needs no libsodium types.
struct SignatureCheck::State {
  PublicKey key;
  Signature sig;
  crypto_generichash_state hash;
  std::string whole;  // the file itself, for signatures made over it rather than its hash
};

SignatureCheck::SignatureCheck(PublicKey key, Signature signature) : s_(std::make_unique<State>()) {
  (void)sodium_ready();
  s_->key = key;
  s_->sig = std::move(signature);
  // The output length chosen here, 64 bytes, must equal the digest size that finish() asks for. A
  // failed library start is not reported here but by finish().
  crypto_generichash_init(&s_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defaulted in this file because the unique_ptr can only delete State where the type is complete.
SignatureCheck::~SignatureCheck() = default;

// Pieces must arrive in file order. For a signature over the file itself, memory use grows to the
// size of the whole file.
void SignatureCheck::update(std::string_view bytes) {
  if (s_->sig.prehashed)
    crypto_generichash_update(&s_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  else
    s_->whole.append(bytes);
}

// Call it once, after the last piece, as finalising ends the hash state.
Outcome<void> SignatureCheck::finish() {
  if (!sodium_ready()) return failed("the signature library could not start");
  const auto& sig = s_->sig;
  // A plain comparison that gives a clearer message for a wrong key; the proof comes from the
  // signature checks below.
  if (sig.key_id != s_->key.key_id) return failed("the update is signed with another key");
  int verified;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&s_->hash, digest, sizeof digest);
    verified = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest,
                                           s_->key.key.data());
  } else {
    verified = crypto_sign_verify_detached(
        sig.signature.data(), reinterpret_cast<const unsigned char*>(s_->whole.data()),
        s_->whole.size(), s_->key.key.data());
  }
  if (verified != 0) return failed("the update's signature does not match the downloaded file");
  // The signed message is the 64 raw signature bytes followed directly by the comment's text. This
  // ties the comment to this one signature, so it cannot be moved to another.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), s_->key.key.data()) != 0)
    return failed("the update's trusted comment is not signed by the update key");
  return {};
}

}  // namespace quil::desktop::update
