/*
 * Turns the text of a transfer id into a single spelling, or rejects it. The length of the text
 * picks the one form it could have; any braces or prefix are checked and cut off, and a digit
 * parser yields 32 values from 0 to 15. The result is written afresh from those values, so ids
 * that differ just in letter case or wrapping come out as equal strings.
 */
#include "client/transfer_id.hpp"

#include <array>

namespace quil::client {

namespace {

// Gives -1 for a non-digit; the parsers must test for it before storing, because the stored values
// later index kHex.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The 32 digits of a hyphenated 8-4-4-4-12 text, or nullopt.
std::optional<std::array<int, 32>> hyphenated_digits(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::array<int, 32> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Four of the 36 positions hold hyphens, which leaves exactly 32 digits, so n cannot run past
    // the end of out.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    out[n++] = v;
  }
  return out;
}

std::optional<std::array<int, 32>> simple_digits(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::array<int, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    out[i] = v;
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_transfer_id(std::string_view text) {
  std::optional<std::array<int, 32>> digits;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) {
    digits = simple_digits(text);
  } else if (text.size() == 36) {
    digits = hyphenated_digits(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    digits = hyphenated_digits(text.substr(1, 36));
  } else if (text.size() == kUrn.size() + 36 && iequals_ascii(text.substr(0, kUrn.size()), kUrn)) {
    digits = hyphenated_digits(text.substr(kUrn.size()));
  }
  if (!digits) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // These positions count digits, not characters: 8, 12, 16 and 20 here produce hyphens at text
    // positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHex[(*digits)[i]]);
  }
  return out;
}

}  // namespace quil::client
