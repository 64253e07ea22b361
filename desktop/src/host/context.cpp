#include "host/context.hpp"

#include "host/bridge.hpp"

namespace quil::desktop {

namespace {
constexpr std::string_view kUpdateEndpoint = "https://quillbarrow.vemo.fr/download/linux/latest.json";
// The public half of the key pair that signs the program's releases (minisign), as the
// base64 text of the two-line public key file.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTdDOTdDQThFQ0NBM0JCClJXUzdvOHlPeXBkOENxSWpxT1JlL3J2RTJV"
    "OENMVTZqcUdMc2RoY2R5bnVDa2YxbEI5Zll1bWFyCg==";

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
}  // namespace

std::string_view update_endpoint() { return kUpdateEndpoint; }
std::string_view updater_public_key() { return kUpdaterPublicKey; }

bool parse_semver(std::string_view text, SemVer& out) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return false;
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return false;
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return false;
  out = std::move(v);
  return true;
}

const WindowConfig* ApplicationContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

ApplicationContext build_context(const AssetStore& assets) {
  ApplicationContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);

  WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.page = "index.html";
  main.title = "Quillbarrow";
  main.width = 880;
  main.height = 640;
  main.min_width = 560;
  main.min_height = 480;
  main.centered = true;
  main.visible = false;
  main.create = true;
  c.windows.push_back(std::move(main));

  c.csp = std::string(kContentSecurityPolicy);
  c.frontend_dist = "../ui";
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  c.updater.endpoints.emplace_back(kUpdateEndpoint);
  c.updater.pubkey = std::string(kUpdaterPublicKey);
  c.plugin_settings_json = "{\"updater\":{\"endpoints\":[" + json_string(kUpdateEndpoint) +
                           "],\"pubkey\":" + json_string(kUpdaterPublicKey) + "}}";

  c.assets = &assets;

  c.package.name = std::string(kProductName);
  // The compiled text is a version; a failure here would be a build fault, caught by tests.
  parse_semver(kAppVersion, c.package.version);
  c.package.authors = "";
  c.package.description = "Quillbarrow desktop app";
  c.package.package_name = "quillbarrow-desktop";

  c.access = AccessTable::standard();
  return c;
}

}  // namespace quil::desktop
