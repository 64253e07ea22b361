// Small UTF-8 helpers for the naming rules: names travel as UTF-8 text, and the rules count and
// replace characters (Unicode scalar values), not bytes.
//
// Decoding is lossy: a byte sequence that is not valid UTF-8 (overlong forms, surrogates,
// values above U+10FFFF, truncated sequences) becomes U+FFFD, one per maximal invalid part,
// so the output of every function here is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quil::discovery::utf8 {

std::u32string decode(std::string_view bytes);
std::string encode(std::u32string_view text);

bool is_valid(std::string_view bytes);
// The bytes as valid UTF-8 (invalid parts replaced by U+FFFD).
std::string to_valid(std::string_view bytes);

// The explicit bidirectional controls: embeddings, overrides and their end (U+202A-U+202E)
// and the isolates (U+2066-U+2069). In a name they can show its text in another order.
bool is_bidi_control(char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);
std::u32string_view trim(std::u32string_view text);
std::string trim(std::string_view text);

// The longest prefix of valid UTF-8 `bytes` that is at most `max_bytes` long and does not
// end inside a character.
std::string_view prefix_within(std::string_view bytes, std::size_t max_bytes);

}  // namespace quil::discovery::utf8
