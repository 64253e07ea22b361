/*
 * Turns the JSON description of a release into a checked ReleaseDescription and picks from it the
 * update for one platform. read_release() walks the top-level fields, hands platform entries to
 * entry_of(), and validates version and date after the walk, when the order of fields no longer
 * matters. It fills either the platform map or the single entry for all platforms, and
 * choose_update() relies on that. Unknown fields are skipped, and the first problem found ends the
 * reading with its message.
 */
#include "update/release.hpp"

#include <set>

#include "records/json.hpp"

namespace quil::desktop::update {
namespace {

// Checks the bounds first, so callers may ask about positions past the end and get false.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own: digits() must already have accepted the same range. The ranges used
// here are at most four digits long, so an int is ample.
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

Outcome<std::string> string_of(const json::Value& v, std::string_view key) {
  if (!v.is_string())
    return failed("invalid type for \"" + std::string(key) + "\": " + json::describe(v) +
                  ", expected a string");
  return v.text();
}

// Both fields are required and must be strings; where names the entry in the messages.
Outcome<PlatformEntry> entry_of(const json::Value& v, std::string_view where) {
  if (!v.is_object()) return failed("invalid platform entry " + std::string(where) + ": " + json::describe(v));
  std::optional<std::string> url, signature;
  std::set<std::string> seen;
  for (const auto& [k, m] : v.members()) {
    if (k != "url" && k != "signature") continue;
    // A repeated field is refused instead of letting the last one win, so the address and
    // signature are never ambiguous.
    if (!seen.insert(k).second) return failed("duplicate field `" + k + "` in " + std::string(where));
    auto s = string_of(m, k);
    if (!s) return failed(s.error());
    (k == "url" ? url : signature) = std::move(s).value();
  }
  if (!url) return failed("missing field `url` in " + std::string(where));
  if (!signature) return failed("missing field `signature` in " + std::string(where));
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

// The positions up to the seconds are fixed, so they are checked by index. The shortest accepted
// text has 20 characters, such as "2024-02-29T12:30:00Z"; the size test guards the direct indexing
// that follows.
bool is_rfc3339(std::string_view s) {
  // date "T" time, then fraction, then "Z" or an offset.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  const int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  // February has 29 here; the leap-year test below takes the day back for other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  // 2024 and 2000 pass, 2023 and 1900 do not.
  if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return false;
  // Second 60 is allowed because RFC 3339 provides for leap seconds.
  if (num(s, 11, 2) > 23 || num(s, 14, 2) > 59 || num(s, 17, 2) > 60) return false;
  // Index 19 is the first character after the seconds: a fraction, a "Z" or the sign of an offset.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it, so "12:30:00.Z" is refused.
    if (i == start) return false;
  }
  // A time without "Z" or offset is not accepted, for instance when a fraction runs to the end of
  // the text.
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  if (!digits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2)) return false;
  if (num(s, i + 1, 2) > 23 || num(s, i + 4, 2) > 59) return false;
  // Nothing may follow the offset. In "2024-02-29T12:30:00+02:00" the sign is at 19, and 19 + 6 is
  // the full length of 25.
  return i + 6 == s.size();
}

Outcome<ReleaseDescription> read_release(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return failed("the release description is not JSON: " + json::message_of(parsed.error()));
  const json::Value& root = *parsed;
  if (!root.is_object()) return failed("invalid release description: " + json::describe(root) + ", expected a map");

  ReleaseDescription r;
  std::optional<std::string> version, url, signature;
  std::set<std::string> seen;
  bool platforms_seen = false;
  for (const auto& [key, v] : root.members()) {
    const bool known = key == "version" || key == "name" || key == "notes" || key == "pub_date" ||
                       key == "platforms" || key == "url" || key == "signature";
    if (!known) continue;
    // "name" is another spelling of "version": both at once is the same field twice.
    const std::string field = key == "name" ? "version" : key;
    // Recorded before the value is looked at, so even a null "notes" followed by a second one
    // counts as a duplicate.
    if (!seen.insert(field).second) return failed("duplicate field `" + field + "`");
    if (field == "version") {
      auto s = string_of(v, key);
      if (!s) return failed(s.error());
      version = std::move(s).value();
    } else if (field == "notes" || field == "pub_date") {
      // Null means the same as leaving the field out; the other known fields do not accept it.
      if (v.is_null()) continue;
      auto s = string_of(v, key);
      if (!s) return failed(s.error());
      (field == "notes" ? r.notes : r.pub_date) = std::move(s).value();
    } else if (field == "url" || field == "signature") {
      auto s = string_of(v, key);
      if (!s) return failed(s.error());
      (field == "url" ? url : signature) = std::move(s).value();
    } else if (field == "platforms") {
      if (!v.is_object()) return failed("invalid type for \"platforms\": " + json::describe(v) + ", expected a map");
      // Set for an empty map too: the top-level address is then neither required nor used, and
      // choose_update() will report the platform as not found.
      platforms_seen = true;
      std::map<std::string, PlatformEntry> platforms;
      for (const auto& [pk, pv] : v.members()) {
        auto e = entry_of(pv, "platform `" + pk + "`");
        if (!e) return failed(e.error());
        if (!platforms.emplace(pk, std::move(e).value()).second)
          return failed("duplicate platform `" + pk + "`");
      }
      r.platforms = std::move(platforms);
    }
  }
  if (!version) return failed("missing field `version`");
  // The parsed version is kept instead of the text, since choose_update() compares by it and
  // writes it out again in its normalised form.
  auto parsed_version = release_version(*version);
  if (!parsed_version) return failed("the release version is not a semantic version: " + *version);
  r.version = std::move(*parsed_version);
  if (r.pub_date && !is_rfc3339(*r.pub_date))
    return failed("the release date is not an RFC 3339 date-time: " + *r.pub_date);
  // Top-level address and signature matter only without "platforms"; beside it they are still
  // checked for type and then ignored.
  if (!platforms_seen) {
    if (!url) return failed("missing field `url`");
    if (!signature) return failed("missing field `signature`");
    r.everywhere = PlatformEntry{std::move(*url), std::move(*signature)};
  }
  return r;
}

Outcome<std::optional<Update>> choose_update(const ReleaseDescription& release,
                                             const Version& current, std::string_view platform_key) {
  // An equal or older release is a success with an empty optional, not a failure. The test comes
  // first, so a missing platform is an error only when the release is newer.
  if (!(release.version > current)) return std::optional<Update>{};
  PlatformEntry entry;
  if (release.platforms) {
    auto it = release.platforms->find(std::string(platform_key));
    if (it == release.platforms->end())
      return failed("the platform `" + std::string(platform_key) +
                    "` was not found in the release's `platforms`");
    entry = it->second;
  } else {
    // Dereferenced without a test: read_release() fills this whenever it leaves platforms empty. A
    // description built any other way must do the same.
    entry = *release.everywhere;
  }
  return std::optional<Update>(Update{release.version.to_string(), release.notes, release.pub_date,
                                      std::move(entry.url), std::move(entry.signature)});
}

}  // namespace quil::desktop::update
