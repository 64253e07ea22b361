/*
 * Pins the values that build_context puts together for the app: names and version, the main
 * window, the content policy, the access table and the updater settings. Each test builds its own
 * context from the fixture assets and reads it back. The version parser is tested separately, on
 * accepted and rejected texts.
 */
#include "host/context.hpp"

#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "records/json.hpp"

namespace quil::desktop {
namespace {

TEST(Context, CompiledValues) {
  ApplicationContext c = build_context(fixture_ui_assets());
  EXPECT_EQ(c.product_name, "Quillbarrow");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.identifier, "fr.vemo.quillbarrow");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Quillbarrow");
  EXPECT_EQ(std::pair(w->width, w->height), std::pair(880, 640));
  EXPECT_EQ(std::pair(w->min_width, w->min_height), std::pair(560, 480));
  EXPECT_TRUE(w->centered);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->create);
  // An unknown label gives a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(c.window("other"), nullptr);
  EXPECT_EQ(c.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(c.csp.size(), 74u);
  EXPECT_EQ(c.frontend_dist, "../ui");
  // Compares addresses: the context points to the asset store it was given and holds no copy, so
  // the store must outlive it.
  EXPECT_EQ(c.assets, &fixture_ui_assets());
  EXPECT_EQ(c.access.allowed().size(), 92u);

  EXPECT_EQ(c.package.name, "Quillbarrow");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 3u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_TRUE(c.package.version.pre.empty());
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.package.description, "Quillbarrow desktop app");
  EXPECT_EQ(c.package.package_name, "quillbarrow-desktop");
  EXPECT_TRUE(c.package.authors.empty());
}

TEST(Context, UpdaterSettings) {
  ApplicationContext c = build_context(fixture_ui_assets());
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& e = c.updater.endpoints[0];
  // Only the scheme and the end of the endpoint are fixed here; the host between them can change
  // without touching this test.
  EXPECT_TRUE(e.starts_with("https://")) << e;
  EXPECT_TRUE(e.ends_with("/download/linux/latest.json")) << e;
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.updater.pubkey, updater_public_key());
  // The key text is the two-line minisign public key file in base64.
  EXPECT_TRUE(c.updater.pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg"));
  auto settings = json::parse(c.plugin_settings_json);
  ASSERT_TRUE(settings.ok()) << c.plugin_settings_json;
  // Exactly one plug-in has settings, so adding another one must change this count.
  ASSERT_EQ(settings->members().size(), 1u);
  EXPECT_EQ(settings->members()[0].first, "updater");
}

TEST(Context, SemanticVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused texts have, in order, a leading zero, a missing patch number, an empty
  // pre-release, a letter as patch, nothing at all, and an empty part between two dots in the
  // build.
  const Case cases[] = {{"0.3.0", true},  {"1.2.3-rc.1+b.5", true}, {"01.2.3", false}, {"1.2", false},
                        {"1.2.3-", false}, {"1.2.x", false},         {"", false},       {"1.2.3+a..b", false}};
  for (const auto& c : cases) {
    SemVer v;
    EXPECT_EQ(parse_semver(c.text, v), c.ok) << c.text;
  }
  SemVer v;
  ASSERT_TRUE(parse_semver("1.2.3-rc.1+b.5", v));
  // The "-" and "+" separators are not part of the stored texts.
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "b.5");
}

}  // namespace
}  // namespace quil::desktop
