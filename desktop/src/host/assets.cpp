#include "host/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "util/log.hpp"

namespace quil::desktop {

namespace {
constexpr std::string_view kTarget = "quillbarrow::host";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

std::optional<std::vector<std::uint8_t>> decode_entry(const AssetEntry& e) {
  if (!e.brotli) return std::vector<std::uint8_t>(e.stored.begin(), e.stored.end());
  return brotli_decode(e.stored, e.decoded_size);
}
}  // namespace

const AssetEntry* AssetStore::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::vector<HashSource> AssetStore::hashes_for_page(std::string_view key) const {
  std::vector<HashSource> out = script_hashes;
  if (auto it = page_hashes.find(key); it != page_hashes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t expected) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  // One byte more than announced, so a stream that decodes to more is caught.
  std::vector<std::uint8_t> out(expected + 1);
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  std::size_t produced = out.size() - avail_out;
  if (produced != expected) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string page_policy(std::string_view policy, const std::vector<HashSource>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{std::string(words[0]), {}};
      for (std::size_t i = 1; i < words.size(); ++i) d.sources.emplace_back(words[i]);
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }

  auto add = [&](std::string_view directive, HashSource::Kind kind) {
    std::vector<std::string_view> mine;
    for (const auto& h : hashes)
      if (h.kind == kind) mine.push_back(h.source);
    if (mine.empty()) return;
    Directive* d = nullptr;
    for (auto& x : directives)
      if (x.name == directive) d = &x;
    if (!d) {
      directives.push_back(Directive{std::string(directive), {}});
      d = &directives.back();
    }
    bool has_self = false;
    for (const auto& s : d->sources) has_self = has_self || s == "'self'";
    if (!has_self) d->sources.emplace_back("'self'");
    for (auto h : mine) d->sources.emplace_back(h);
  };
  add("script-src", HashSource::Kind::Script);
  add("style-src", HashSource::Kind::Style);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

AssetAnswer resolve_asset(const AssetStore& store, std::string_view request_path, std::string_view policy) {
  std::string_view p = request_path;
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* e = store.find(key);
    if (!e) {
      log::debug(kTarget, "asset not at this key", {{"key", key}});
      continue;
    }
    auto bytes = decode_entry(*e);
    if (!bytes) {
      log::debug(kTarget, "asset does not decode", {{"key", key}});
      continue;
    }
    ResolvedAsset a;
    a.key = key;
    a.bytes = std::move(*bytes);
    a.content_type = content_type_for(key);
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0)
      a.csp = page_policy(policy, store.hashes_for_page(key));
    return AssetAnswer{std::move(a), {}};
  }
  AssetAnswer miss;
  miss.error = "asset not found: " + path;
  log::error(kTarget, miss.error);
  return miss;
}

}  // namespace quil::desktop
