// The embedded front end: the files of desktop/ui compiled into the program, and the rule by
// which a web view's request for a path is answered from them.
//
// Contract
// - AssetStore is immutable data made at build time (cmake/EmbedAssets.cmake runs the
//   generator over the files at the top of a folder): one entry per file, keyed "/name",
//   holding either the brotli stream of the file or, when compressing does not pay, the
//   bytes themselves; the script hash list ("'sha256-<base64>'" of every .js file, tagged
//   script); the page hash table (one empty list per .html page: the pages carry no inline
//   script or style). Shared by reference from any thread without locking.
// - resolve_asset(store, path): the request path as the web view gives it (a query and a
//   fragment, if any, are dropped here). One trailing "/" removed, then percent-decoded; empty
//   means "index.html", else its leading "/" is dropped. Tried in order: "/p", "/p.html",
//   "/p/index.html", "/index.html" (each miss logged at debug). A stream that does not decode
//   counts as a miss. Nothing found: the error "asset not found: p" (logged as an error).
//   The answer: the key found, the decoded bytes unchanged, the content type of the key's
//   last extension, and for a key ending in ".html" the Content-Security-Policy value.
// - page_policy(policy, hashes): the policy with the hash sources added: "script-src" is
//   found or appended, gets "'self'" unless it has it, then the script hashes in order (style
//   hashes likewise for "style-src"); directives are written back joined by "; ".
// - Every lookup decodes anew into a fresh buffer; there is no cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil::desktop {

struct AssetEntry {
  std::string_view key;                 // "/app.js"
  std::span<const std::uint8_t> stored;  // brotli stream, or the raw bytes
  bool brotli = false;
  std::size_t decoded_size = 0;
};

struct HashSource {
  enum class Kind : std::uint8_t { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;  // "'sha256-...'"
};

struct AssetStore {
  std::vector<AssetEntry> entries;
  std::vector<HashSource> script_hashes;                           // applies to every page
  std::map<std::string, std::vector<HashSource>, std::less<>> page_hashes;  // per page key

  const AssetEntry* find(std::string_view key) const;
  // The script hash list followed by the page's own list.
  std::vector<HashSource> hashes_for_page(std::string_view key) const;
};

struct ResolvedAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> csp;  // only for ".html" keys
};

struct AssetAnswer {
  std::optional<ResolvedAsset> asset;
  std::string error;  // "asset not found: p" when asset is empty
};

// The configured policy, without hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

AssetAnswer resolve_asset(const AssetStore& store, std::string_view request_path,
                          std::string_view policy = kContentSecurityPolicy);

std::string page_policy(std::string_view policy, const std::vector<HashSource>& hashes);

// "text/html", "text/javascript", "text/css", "image/svg+xml", ... by the last extension;
// "application/octet-stream" for an unknown one.
std::string content_type_for(std::string_view key);

// Percent-decoding as the resolver does it: "%2e" -> "."; a "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view s);

// Decodes one complete brotli stream into exactly `expected` bytes (nullopt when the stream
// is corrupt, truncated, followed by trailing bytes or of another size).
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t expected);

}  // namespace quil::desktop
