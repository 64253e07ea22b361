// The application context: the program's configuration, compiled in, assembled once at
// start-up by build_context and then only read.
//
// Contract
// - Identity: product name "Quillbarrow", version "0.3.0" (the CMake project version follows
//   it), identifier "fr.vemo.quillbarrow".
// - One window, "main": page "index.html", title "Quillbarrow", 880 x 640, at least
//   560 x 480, centred, hidden when created, created at start; resizable, decorated, accepts
//   file drops.
// - Security: the content security policy "default-src 'self'; style-src 'self'
//   'unsafe-inline'; img-src 'self' data:", to which the asset serving adds the script hash
//   sources; the front-end folder "../ui" (desktop/ui, embedded at build time).
// - Updater settings (the only plug-in settings): one HTTPS endpoint whose path is
//   "/download/linux/latest.json", the base64 text (152 characters) of the minisign public
//   key that releases are signed with. "windows.installMode" has no meaning here.
// - Package information: name "Quillbarrow", version 0.3.0 parsed, empty authors,
//   description "Quillbarrow desktop app", package name "quillbarrow-desktop".
// - The permission authority: the access table of host/access.hpp.
// - build_context(assets) keeps a reference to the caller's store: stores made by the
//   embedding step are static, so the reference lives as long as the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/access.hpp"
#include "host/assets.hpp"

namespace quil::desktop {

inline constexpr std::string_view kProductName = "Quillbarrow";
inline constexpr std::string_view kAppVersion = "0.3.0";
inline constexpr std::string_view kAppIdentifier = "fr.vemo.quillbarrow";
inline constexpr std::string_view kMainWindowLabel = "main";
// The custom scheme that serves the embedded front end in the WebKitGTK host.
inline constexpr std::string_view kAppScheme = "quil";
inline constexpr std::string_view kAppOrigin = "quil://localhost";
// What the user is told when a path handed to the program (a second start's, a drop's) is
// not UTF-8 and so cannot be sent.
inline constexpr std::string_view kInvalidPathNotice =
    "Envoi impossible : un chemin reçu n'est pas un texte UTF-8 valide.";

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false;
  bool visible = true;
  bool create = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the two-line minisign public key file
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  UpdaterConfig updater;
  std::string plugin_settings_json;  // {"updater":{"endpoints":[...],"pubkey":"..."}}
  PackageInfo package;
  const AssetStore* assets = nullptr;
  AccessTable access;

  const WindowConfig* window(std::string_view label) const;
};

ApplicationContext build_context(const AssetStore& assets);

// "1.2.3", "1.2.3-rc.1+b5": nullopt-like failure reported by ok=false.
bool parse_semver(std::string_view text, SemVer& out);

// The compiled-in update endpoint and key (also reachable without building a context).
std::string_view update_endpoint();
std::string_view updater_public_key();

}  // namespace quil::desktop
