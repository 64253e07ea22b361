/*
 * Converts between UTF-8 bytes and code points, and builds validation, trimming and cutting of
 * text on that. Both directions rest on two private helpers: next reads one character and moves
 * the index on, append writes one. is_valid runs the same decoder as decode, so the two agree on
 * what is malformed, and to_valid re-encodes only when that check fails. The functions share no
 * state.
 */
#include "discovery/utf8.hpp"

namespace quil::discovery::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i]; advances i past the maximal part used. Gives U+FFFD for an
// invalid part.
char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int more = 0;
  // lo and hi bound the first continuation byte only; the loop then widens them to 80..BF. The
  // narrower first range rejects overlong forms: in E0 80 80 the first 80 is below A0, so E0 alone
  // becomes U+FFFD and each 80 gives another.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < more; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return kReplacement;  // this byte starts the next character
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: F0 9F 98 80 takes c through 0, 1F, 7D8 and 1F600.
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u32string decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) out.push_back(next(bytes, i));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Replaced here because append does not check its input.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    append(out, c);
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t c = next(bytes, i);
    if (c == kReplacement) {
      // A genuine U+FFFD is three bytes EF BF BD.
      if (i - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string to_valid(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  return encode(decode(bytes));
}

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view trim(std::u32string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string trim(std::string_view text) {
  const std::u32string d = decode(text);
  // The trimmed view points into d, so d has to live until encode has copied the characters.
  return encode(trim(std::u32string_view(d)));
}

std::string_view prefix_within(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  // bytes[n] is in range, as the size is above max_bytes here. With C3 A9 and a limit of 1,
  // bytes[1] is a continuation byte, so n drops to 0 and the result is empty.
  std::size_t n = max_bytes;
  // Step back over continuation bytes so the cut falls before a character's first byte.
  while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
  return bytes.substr(0, n);
}

}  // namespace quil::discovery::utf8
