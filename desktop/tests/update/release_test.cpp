/*
 * Pins down how the updater orders versions, reads a release description and decides whether it
 * offers an update. The JSON text goes through read_release, and the result goes with the running
 * version and the platform key to choose_update. That path has three outcomes the tables keep
 * apart: an error, a success without an update, and an update with its version and address. Dates
 * and the summary JSON are checked on their own.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include "state/payloads.hpp"

#include "update/semver.hpp"

namespace quil::desktop::update {
namespace {

TEST(Version, PrecedenceTable) {
  struct Case {
    const char* older;
    const char* newer;
  };
  // Number fields compare as numbers, so 1.9.0 < 1.10.0 and beta.2 < beta.11. A pre-release sorts
  // before its release, and a numeric identifier before a textual one. Build metadata counts here
  // too, although SemVer precedence ignores it: 1.4.0 < 1.4.0+build.1, and build.2 < build.10.
  const std::vector<Case> cases = {
      {"1.3.0", "1.4.0"},         {"1.4.0", "1.4.1"},         {"1.9.9", "2.0.0"},
      {"1.10.0", "1.11.0"},       {"1.9.0", "1.10.0"},        {"1.4.0-rc.1", "1.4.0"},
      {"1.3.0-beta", "1.3.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},                  {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},                      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.4.0", "1.4.0+build.1"}, {"1.4.0+build.2", "1.4.0+build.10"},
      {"1.4.0+9", "1.4.0+a"},     {"0.3.0", "0.3.1-rc.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    auto a = parse_version(c.older), b = parse_version(c.newer);
    // Both optionals must hold a value before the dereferences below.
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    EXPECT_GT(*b, *a);
    EXPECT_EQ(a->to_string(), c.older);
  }
  EXPECT_EQ(*release_version("v1.4.0"), *parse_version("1.4.0"));
  // More than one leading v is stripped, but a capital V is refused, as is a v with nothing after
  // it.
  EXPECT_EQ(*release_version("vv1.4.0"), *parse_version("1.4.0"));
  // Leading zeros are refused in the number fields and in numeric pre-release identifiers such as
  // 01. The twenty-digit major is beyond the 64-bit range and must fail rather than wrap.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", " 1.2.3", "1.2.3 ", "V1.2.3", "1.2.3-é",
                          "99999999999999999999.0.0", "v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(release_version(bad));
  }
}

TEST(Release, DescriptionsAndTheUpdateChosenFromThem) {
  const std::string sig = "c2lnbmF0dXJl";
  struct Case {
    std::string what;
    std::string current;
    std::string body;
    // Expected: an error fragment, or the update's version (empty: no update).
    std::optional<std::string> error;
    std::string version;
    std::string url;
  };
  // A member without the enclosing braces, so each row can put it after its own fields and close
  // the object itself.
  const std::string linux_entry = R"("platforms":{"linux-x86_64":{"url":"https://d/l","signature":"s"}})";
  // The version is compared before the platform is looked up: a 1.5.0 release with just a Windows
  // entry is an error for 1.4.0 but simply no update for 1.5.0. The field name stands in for
  // version, so giving both is a duplicate even when they agree.
  const std::vector<Case> cases = {
      {"leading v equal to the running version", "1.4.0", R"({"version":"v1.4.0",)" + linux_entry + "}", {}, "", ""},
      {"release over a pre-release", "1.4.0-rc.1", R"({"version":"1.4.0",)" + linux_entry + "}", {}, "1.4.0", "https://d/l"},
      {"name instead of version", "1.4.0", R"({"name":"v1.5.0","url":"https://d/all","signature":"s"})", {}, "1.5.0", "https://d/all"},
      {"older release", "1.4.0", R"({"version":"1.3.9",)" + linux_entry + "}", {}, "", ""},
      {"platforms win over the top-level address", "0.3.0",
       R"({"version":"0.4.0","url":"https://d/top","signature":"t",)" + linux_entry + "}", {}, "0.4.0", "https://d/l"},
      {"only other platforms", "1.4.0",
       R"({"version":"1.5.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"s"}}})",
       "linux-x86_64", "", ""},
      {"only other platforms but not newer", "1.5.0",
       R"({"version":"1.5.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"s"}}})", {}, "", ""},
      {"no version", "1.4.0", R"({"url":"https://d/l","signature":"s"})", "missing field `version`", "", ""},
      {"version and name", "1.4.0", R"({"version":"1.5.0","name":"1.5.0","url":"u","signature":"s"})",
       "duplicate field `version`", "", ""},
      {"version not semantic", "1.4.0", R"({"version":"1.5","url":"u","signature":"s"})",
       "not a semantic version", "", ""},
      {"version a number", "1.4.0", R"({"version":150,"url":"u","signature":"s"})", "invalid type", "", ""},
      {"date not RFC 3339", "1.4.0", R"({"version":"1.5.0","pub_date":"hier","url":"u","signature":"s"})",
       "RFC 3339", "", ""},
      {"no platforms, no url", "1.4.0", R"({"version":"1.5.0","signature":"s"})", "missing field `url`", "", ""},
      {"no platforms, no signature", "1.4.0", R"({"version":"1.5.0","url":"u"})",
       "missing field `signature`", "", ""},
      {"platform entry without signature", "1.4.0",
       R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`", "", ""},
      {"not JSON", "1.4.0", "<html>", "not JSON", "", ""},
      {"not an object", "1.4.0", "[1]", "expected a map", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto current = parse_version(c.current);
    ASSERT_TRUE(current);
    auto release = read_release(c.body);
    // A read failure is carried into the same Outcome type, so a row's error fragment may come
    // from either step, and choose_update runs only on a release that was read.
    Outcome<std::optional<Update>> chosen =
        release ? choose_update(release.value(), *current, kPlatformKey) : Outcome<std::optional<Update>>(failed(release.error()));
    if (c.error) {
      ASSERT_FALSE(chosen);
      EXPECT_NE(chosen.error().find(*c.error), std::string::npos) << chosen.error();
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error();
    // No update is a success holding an empty optional, not an error.
    if (c.version.empty()) {
      EXPECT_FALSE(chosen.value().has_value());
    } else {
      ASSERT_TRUE(chosen.value().has_value());
      EXPECT_EQ(chosen.value()->version, c.version);
      EXPECT_EQ(chosen.value()->url, c.url);
    }
  }
  (void)sig;
}

TEST(Release, NotesDateAndSummary) {
  auto r = read_release(
      R"({"version":"v2.0.0-beta.1+exp.sha.5114f85","notes":"Corrections \"diverses\"","pub_date":"2026-12-30T10:00:00.5+01:00","url":"https://d/x","signature":"s","extra":1})");
  ASSERT_TRUE(r) << r.error();
  auto chosen = choose_update(r.value(), *parse_version("1.0.0"), kPlatformKey);
  ASSERT_TRUE(chosen && chosen.value());
  const Update& u = *chosen.value();
  EXPECT_EQ(u.version, "2.0.0-beta.1+exp.sha.5114f85");
  EXPECT_EQ(u.notes, "Corrections \"diverses\"");
  // The date is kept as written, with its fraction and offset, not converted to UTC.
  EXPECT_EQ(u.pub_date, "2026-12-30T10:00:00.5+01:00");
  EXPECT_EQ(update_info_json({u.version, u.notes}).value(),
            R"({"version":"2.0.0-beta.1+exp.sha.5114f85","notes":"Corrections \"diverses\""})");
  // Absent notes are written as null; the field is not left out.
  EXPECT_EQ(update_info_json({"1.5.0", std::nullopt}).value(), R"({"version":"1.5.0","notes":null})");
  // Accepted edge cases are a leap day in 2024, second 60, and lower-case t and z.
  for (const char* ok : {"2026-01-05T10:00:00Z", "2024-02-29T23:59:60z", "2026-01-05t10:00:00-05:30"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  for (const char* bad : {"2026-01-05", "2026-13-05T10:00:00Z", "2025-02-29T10:00:00Z", "2026-01-05T10:00:00",
                          "2026-01-05T24:00:00Z", "2026-01-05T10:00:00+0100", "2026-01-05T10:00:00.Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace quil::desktop::update
