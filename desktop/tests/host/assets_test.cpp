/*
 * Checks how a request path turns into a served asset: the key it resolves to, the decoded bytes,
 * the content type and the page policy. Edge cases run against a small store built by hand; the
 * embedded stores are then compared with the folders they were built from, read again at run time,
 * so a folder changed after the build fails until the next build. Expected hashes and compressed
 * streams come from OpenSSL and the brotli encoder directly, not from the resolver under test.
 */
#include "host/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <sstream>

#include "fixture_assets.hpp"
#include "host/ui_assets.hpp"

namespace quil::desktop {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> compress(std::string_view s) {
  // In and out value: the room in the buffer before the call, the bytes written after it.
  std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 64;
  std::vector<std::uint8_t> out(size);
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, s.size(), reinterpret_cast<const uint8_t*>(s.data()),
                                    &size, out.data()));
  // Cuts the unused room off. Left in place, it would count as trailing bytes, which brotli_decode
  // refuses.
  out.resize(size);
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the hash in the quoted form a policy header uses. The 32 digest bytes become 44 base64
// characters; EVP_EncodeBlock also writes a closing NUL, which its result n does not count, so 45
// of the 64 bytes are used.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A store made by hand, to reach the cases the fixture folder cannot hold (nested keys, a
// corrupt stream, a name with a blank).
struct HandStore {
  std::vector<std::vector<std::uint8_t>> data;
  AssetStore store;

  // Stores the text compressed or as it is, but records the plain length as the decoded size
  // either way. The payload and the key are pushed first, since the entry is built from the back()
  // of both.
  void add(std::string_view key, std::string_view text, bool brotli) {
    data.push_back(brotli ? compress(text) : bytes_of(text));
    keys.emplace_back(key);
    store.entries.push_back(AssetEntry{keys.back(), data.back(), brotli, text.size()});
  }
  // The key can be found, but the entry is marked as brotli and does not decode, so a lookup has
  // to treat it as a miss.
  void add_corrupt(std::string_view key) {
    data.push_back(bytes_of("\x1b\x03\x00garbage that is no brotli stream"));
    keys.emplace_back(key);
    store.entries.push_back(AssetEntry{keys.back(), data.back(), true, 100});
  }
  HandStore() {
    // Keeps the outer vector from reallocating while assets are added; full_store needs 7 of the
    // 16 places.
    data.reserve(16);
  }

 private:
  // A list, because its strings keep their address as it grows and when the struct is moved. A
  // short string holds its characters inside the object, so in a growing vector they would move.
  std::list<std::string> keys;
};

// Each asset serves a lookup rule: "/about.html" and "/docs/index.html" are reached without their
// endings, "/a b.txt" needs percent decoding, and "/broken.js" exists but cannot be served.
HandStore full_store() {
  HandStore h;
  h.add("/index.html", "<!doctype html><p>index</p>", true);
  h.add("/app.js", "console.log('app');", true);
  h.add("/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", false);
  h.add("/about.html", "<p>about</p>", false);
  h.add("/docs/index.html", "<p>docs</p>", true);
  h.add("/a b.txt", "blank", false);
  h.add_corrupt("/broken.js");
  return h;
}

TEST(AssetResolver, EdgeCases) {
  HandStore h = full_store();
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // Query and fragment go, escapes are decoded and one trailing "/" is dropped before the lookup.
  // "/docs" is no key itself and there is no "/docs.html", so it ends at "/docs/index.html";
  // "/app.js//" still has a "/" left, matches nothing and gets the main page.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js?v=3", "/app.js"},
      {"/app.js#top", "/app.js"},
      {"/app.js?v=3#top", "/app.js"},
      {"/app.js/", "/app.js"},
      {"/icon%2Esvg", "/icon.svg"},
      {"/icon%2esvg", "/icon.svg"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/App.js", "/index.html"},      // keys are case-sensitive
      {"/nothing/here", "/index.html"},  // unknown paths get the main page
      {"/broken.js", "/index.html"},   // an undecodable stream is a miss
      {"/%zz", "/index.html"},         // a lone "%" stays as it is
      {"/app.js//", "/index.html"},    // only one trailing "/" is removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    AssetAnswer a = resolve_asset(h.store, c.request);
    ASSERT_TRUE(a.asset.has_value()) << a.error;
    EXPECT_EQ(a.asset->key, c.key);
    const AssetEntry* e = h.store.find(c.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(a.asset->bytes.size(), e->decoded_size);
    // The policy follows the key that was found, not the request: "/nothing/here" carries one
    // because it is answered with "/index.html".
    EXPECT_EQ(a.asset->csp.has_value(), c.key.ends_with(".html"));
  }
}

TEST(AssetResolver, ContentTypesAndBytes) {
  HandStore h = full_store();
  struct Case {
    std::string_view request, type, body;
  };
  // Covers compressed and plain entries alike; the ".txt" case pins the type given to an ending
  // without one of its own.
  const Case cases[] = {
      {"/", "text/html", "<!doctype html><p>index</p>"},
      {"/app.js", "text/javascript", "console.log('app');"},
      {"/icon.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"/a%20b.txt", "application/octet-stream", "blank"},
  };
  for (const auto& c : cases) {
    AssetAnswer a = resolve_asset(h.store, c.request);
    ASSERT_TRUE(a.asset);
    EXPECT_EQ(a.asset->content_type, c.type);
    EXPECT_EQ(std::string(a.asset->bytes.begin(), a.asset->bytes.end()), c.body);
  }
  EXPECT_EQ(content_type_for("/style.css"), "text/css");
  // Only the last ending counts.
  EXPECT_EQ(content_type_for("/x.tar.js"), "text/javascript");
}

TEST(AssetResolver, NoMainPageGivesTheNotFoundText) {
  HandStore h;
  h.add("/app.js", "x", false);
  // With the main page undecodable, the last fallback fails too, and only then does the resolver
  // report an error.
  h.add_corrupt("/index.html");
  AssetAnswer a = resolve_asset(h.store, "/nothing%2Fhere/");
  EXPECT_FALSE(a.asset);
  // The text shows the decoded path without its outer slashes; an empty request is named as
  // "index.html".
  EXPECT_EQ(a.error, "asset not found: nothing/here");
  EXPECT_EQ(resolve_asset(h.store, "").error, "asset not found: index.html");
}

TEST(AssetResolver, PolicyOnlyOnPagesWithTheScriptHashes) {
  HandStore h = full_store();
  // Script hashes of the store go on every page, while page_hashes apply to their own key alone:
  // "/" shows only the AAAA hash, "/about" both.
  h.store.script_hashes.push_back({HashSource::Kind::Script, "'sha256-AAAA'"});
  h.store.page_hashes["/about.html"] = {{HashSource::Kind::Style, "'sha256-BBBB'"}};
  EXPECT_EQ(*resolve_asset(h.store, "/").asset->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-AAAA'");
  EXPECT_EQ(*resolve_asset(h.store, "/about").asset->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-BBBB'; img-src 'self' data:; "
            "script-src 'self' 'sha256-AAAA'");
  EXPECT_FALSE(resolve_asset(h.store, "/app.js").asset->csp);
  EXPECT_FALSE(resolve_asset(h.store, "/icon.svg").asset->csp);
}

TEST(PagePolicy, Directives) {
  const std::vector<HashSource> one = {{HashSource::Kind::Script, "'sha256-X'"}};
  // Without hashes the policy text comes back as it was. With one, 'self' is added only where it
  // is missing, blanks are tidied, and an absent script-src is created.
  EXPECT_EQ(page_policy("default-src 'self'", {}), "default-src 'self'");
  EXPECT_EQ(page_policy("script-src 'none'", one), "script-src 'none' 'self' 'sha256-X'");
  EXPECT_EQ(page_policy("script-src  'self'  ;img-src data:", one), "script-src 'self' 'sha256-X'; img-src data:");
  EXPECT_EQ(page_policy("", one), "script-src 'self' 'sha256-X'");
}

// The served page of a real embedded store: the header byte for byte, with the hash of every
// script at the top of the folder, in file-name order, each recomputed from the bytes the
// same store serves for it.
void expect_page_policy_of(const AssetStore& store, const std::filesystem::path& dir) {
  std::vector<std::string> scripts;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::string name = f.path().filename().string();
    if (f.is_regular_file() && !name.starts_with(".") && name.ends_with(".js")) scripts.push_back(name);
  }
  // Directory iteration has no fixed order, and the header is compared as one string.
  std::sort(scripts.begin(), scripts.end());
  ASSERT_FALSE(scripts.empty());
  std::string hashes;
  for (const auto& name : scripts) {
    AssetAnswer js = resolve_asset(store, "/" + name);
    ASSERT_TRUE(js.asset) << name;
    // A script missing from the store would be answered with the main page, and its bytes would be
    // hashed instead.
    ASSERT_EQ(js.asset->key, "/" + name);
    EXPECT_FALSE(js.asset->csp) << name;
    std::string hash = sha256_source(js.asset->bytes);
    // 8 characters of "'sha256-", 44 of base64 and the closing quote.
    EXPECT_EQ(hash.size(), 53u);
    hashes += " " + hash;
  }
  AssetAnswer page = resolve_asset(store, "/");
  ASSERT_TRUE(page.asset);
  EXPECT_EQ(page.asset->key, "/index.html");
  EXPECT_EQ(page.asset->content_type, "text/html");
  ASSERT_TRUE(page.asset->csp);
  EXPECT_EQ(*page.asset->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'" + hashes);
  EXPECT_EQ(page.asset->csp->find("nonce"), std::string::npos);
  // Both files must exist in the folder: a missing one would fall back to the main page, which has
  // a policy.
  for (const char* other : {"/style.css", "/icon.svg"}) {
    AssetAnswer a = resolve_asset(store, other);
    ASSERT_TRUE(a.asset) << other;
    EXPECT_FALSE(a.asset->csp) << other;
  }
}

TEST(EmbeddedAssets, FixturePagePolicy) { expect_page_policy_of(fixture_ui_assets(), QUIL_FIXTURE_UI_DIR); }

TEST(EmbeddedAssets, ProgramPagePolicy) {
  // The helper demands a page and at least one script, so a folder without them skips the test
  // instead of failing it.
  if (!std::filesystem::exists(std::filesystem::path(QUIL_UI_DIR) / "app.js") ||
      !std::filesystem::exists(std::filesystem::path(QUIL_UI_DIR) / "index.html"))
    GTEST_SKIP() << "desktop/ui has no page and script yet";
  expect_page_policy_of(embedded_ui_assets(), QUIL_UI_DIR);
}

// What the build step embedded is exactly the files at the top of the folder, served with
// their bytes unchanged; sub-folders and dot files stay out.
void expect_store_matches_folder(const AssetStore& store, const std::filesystem::path& dir) {
  std::set<std::string> on_disk;
  // A folder that does not exist counts as empty, and the store must then be empty as well.
  if (std::filesystem::exists(dir))
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      std::string name = f.path().filename().string();
      if (!f.is_regular_file() || name.starts_with(".")) continue;
      on_disk.insert("/" + name);
      const AssetEntry* e = store.find("/" + name);
      ASSERT_NE(e, nullptr) << name;
      std::string want = read_file(f.path());
      AssetAnswer a = resolve_asset(store, "/" + name);
      ASSERT_TRUE(a.asset) << name;
      // Rules out the main page standing in for a file that does not resolve.
      EXPECT_EQ(a.asset->key, "/" + name);
      EXPECT_EQ(std::string(a.asset->bytes.begin(), a.asset->bytes.end()), want) << name;
      // Compression is accepted only when it saves bytes. An empty file, for example, has to be
      // stored plain, as no stream is shorter than 0 bytes.
      if (e->brotli) {
        EXPECT_LT(e->stored.size(), want.size()) << name;
        EXPECT_TRUE(brotli_decode(e->stored, e->decoded_size)) << name;
      } else {
        EXPECT_EQ(e->stored.size(), want.size()) << name;
      }
    }
  std::set<std::string> embedded;
  for (const auto& e : store.entries) embedded.insert(std::string(e.key));
  // The loop goes from disk to store; this also catches entries with no file at the top of the
  // folder.
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedAssets, FixtureFolderTopLevelOnly) {
  const AssetStore& store = fixture_ui_assets();
  expect_store_matches_folder(store, QUIL_FIXTURE_UI_DIR);
  // Asks find directly, since resolve_asset would answer an unknown path with the main page.
  EXPECT_EQ(store.find("/tests/ignored.txt"), nullptr);
  EXPECT_EQ(store.find("/.hidden"), nullptr);
  EXPECT_TRUE(store.find("/app.js")->brotli);  // text of this size compresses
  EXPECT_EQ(store.script_hashes.size(), 1u);
  // A page has its entry here even when its list of hashes is empty.
  EXPECT_EQ(store.page_hashes.size(), 2u);  // about.html and index.html, no inline hashes
  for (const auto& [k, v] : store.page_hashes) EXPECT_TRUE(v.empty()) << k;
}

// The program's page is the built one: its modules bundled into one script, so the store
// holds exactly the page, that script, the style sheet and the icon, and the policy one hash.
TEST(EmbeddedAssets, ProgramFolderTopLevelOnly) {
  const AssetStore& store = embedded_ui_assets();
  expect_store_matches_folder(store, QUIL_UI_DIR);
  std::set<std::string> keys;
  for (const auto& e : store.entries) keys.insert(std::string(e.key));
  // The folder comparison alone would accept an extra file present on both sides, such as a module
  // left out of the bundle; this fixed set does not.
  EXPECT_EQ(keys, (std::set<std::string>{"/app.js", "/icon.svg", "/index.html", "/style.css"}));
  EXPECT_EQ(store.script_hashes.size(), 1u);
  AssetAnswer page = resolve_asset(store, "/index.html");
  ASSERT_TRUE(page.asset);
  std::string html(page.asset->bytes.begin(), page.asset->bytes.end());
  EXPECT_NE(html.find("<script src=\"app.js\" defer></script>"), std::string::npos);
  EXPECT_EQ(html.find("type=\"module\""), std::string::npos);
}

TEST(Brotli, StreamMustDecodeToExactlyItsSize) {
  std::string text(5000, 'a');
  // Changes every seventh letter, for example index 7 to 'h' and index 28 to 'c' (28 % 26 = 2), so
  // the text is not one long run.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto stream = compress(text);
  auto ok = brotli_decode(stream, text.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), text);
  // The size is a strict condition, not an upper limit: one byte less or more is refused, as are a
  // byte after the stream and a stream cut in half.
  EXPECT_FALSE(brotli_decode(stream, text.size() - 1));
  EXPECT_FALSE(brotli_decode(stream, text.size() + 1));
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing, text.size()));
  auto cut = stream;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_decode(cut, text.size()));
}

TEST(PercentDecode, Forms) {
  EXPECT_EQ(percent_decode("a%2Fb%2e%41"), "a/b.A");
  // A "%" without two hex digits behind it is kept as text, and the characters after it stay too.
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1x"), "%g1x");
  EXPECT_EQ(percent_decode("100%25"), "100%");
}

}  // namespace
}  // namespace quil::desktop
