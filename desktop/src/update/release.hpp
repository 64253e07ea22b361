// The release description the update endpoint answers, and the choice of the update in it.
//
// Contract
// - read_release(body): the body must be JSON (else "the release description is not JSON:
//   ..."), an object with a string "version" (also accepted as "name"; both at once is a
//   repeated field) whose leading "v" letters are dropped before it is read as a semantic
//   version; optional string "notes" and "pub_date" (RFC 3339 date-time; null counts as
//   absent); optional "platforms", an object of {"url", "signature"} entries; top-level "url"
//   and "signature" required when "platforms" is absent. Other keys are ignored. A key given
//   twice is refused.
// - choose_update(release, current, platform_key): nothing when the release is not newer than
//   the running version by semantic-version precedence; else the update, from the platform's
//   entry (a failure naming the platform when there is none) or from the top-level address
//   and signature.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "update/outcome.hpp"
#include "update/pending_update.hpp"
#include "update/semver.hpp"

namespace quil::desktop::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseDescription {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> everywhere;  // the top-level url and signature
};

Outcome<ReleaseDescription> read_release(std::string_view body);

Outcome<std::optional<Update>> choose_update(const ReleaseDescription& release,
                                             const Version& current, std::string_view platform_key);

// Whether a text is an RFC 3339 date-time ("2026-01-05T10:00:00Z", "...+01:00", fractions).
bool is_rfc3339(std::string_view text);

}  // namespace quil::desktop::update
