// Transfer identifiers as they arrive from peers.
//
// A peer's transfer id becomes a partial-file name, an approvals key and a URL segment, so it
// is taken only in the UUID text forms below and is used afterwards only in its canonical
// form (8-4-4-4-12 lower-case hexadecimal digits joined by hyphens). Accepted forms, digits in
// either letter case:
//   32 digits; 8-4-4-4-12 digits with hyphens; that form in braces; that form preceded by
//   "urn:uuid:" (the prefix in either letter case).
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::client {

// The canonical form of a transfer id, or nullopt when the text is in none of the forms.
std::optional<std::string> canonical_transfer_id(std::string_view text);

}  // namespace quil::client
