/*
 * Reads semantic versions with hand-written scanning and puts them in order. Parsing cuts the text
 * at the first "+" and then at the first "-", reads three numbers from what is left in front, and
 * splits the cut-off parts into identifiers; a failure at any step gives nullopt, not a
 * half-filled version. Comparison walks the same fields in turn and stops at the first difference.
 */
#include "update/semver.hpp"

namespace quil::desktop::update {
namespace {

// An empty text is not a number, which is how "1..2" fails: its middle part reaches number()
// empty.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so the sum cannot wrap. With v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the bound by
    // one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                         : dot - start);
    // Covers a missing list ("1.0.0-"), a doubled dot ("a..b") and a trailing one ("a."), where
    // start equals the size and substr gives an empty text.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!identifier_char(c)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers as numbers (by length first, so no overflow), and before the others.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Build metadata may carry leading zeros: compare their values, then the texts.
    std::string_view av = a, bv = b;
    while (av.size() > 1 && av[0] == '0') av.remove_prefix(1);
    while (bv.size() > 1 && bv[0] == '0') bv.remove_prefix(1);
    // Without leading zeros the longer number is the larger: "10" beats "9", though as text it
    // would sort first.
    if (av.size() != bv.size()) return av.size() <=> bv.size();
    if (auto c = av.compare(bv); c != 0) return c <=> 0;
    // Equal values fall back to the text, so "007" and "7" are ordered and only identical
    // identifiers compare equal.
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + join(pre);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (pre.empty() != o.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(pre, o.pre); c != 0) return c;
  return compare_lists(build, o.build);
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // The build part goes first because it may hold hyphens: "1.0.0+a-b" has no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::optional<Version> release_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_version(text);
}

}  // namespace quil::desktop::update
