#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev googletest
  libboost1.81-dev
  libssl-dev
  libgnutls28-dev nettle-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev ngtcp2-client ngtcp2-server
  libsodium-dev
  nlohmann-json3-dev
  libavahi-core-dev libavahi-common-dev
  b3sum
  iproute2
  # the QUIC loss test and benchmark drop packets in network namespaces
  nftables
  clang libclang-rt-14-dev
  # scripts/sanitize reads CTest's listing of the sanitizer builds
  python3
  # desktop: GTK 3, WebKitGTK 4.1, tray, notifications, GLib/GIO
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev libnotify-dev libglib2.0-dev
  zlib1g-dev libbrotli-dev
  # desktop tests: real windows and a private session bus, the page in Debian's chromium,
  # signed update fixtures, screenshots
  xvfb xauth dbus dbus-x11 chromium nodejs minisign imagemagick xdotool
  # the page's device glyphs are emoji
  fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's bundler (esbuild, which ships its binary in its registry package), exactly as
# pinned by the page's lock file; the build runs it on desktop/ui/src.
UI="$(dirname "$0")/../desktop/ui"
(cd "$UI" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

# The page's browser tests: playwright-core exactly as pinned by the lock file. It drives
# Debian's chromium; no browser is ever downloaded.
UI_TESTS="$(dirname "$0")/../desktop/ui/tests"
if [ -f "$UI_TESTS/package-lock.json" ]; then
  (cd "$UI_TESTS" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
