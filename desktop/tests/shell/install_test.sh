#!/bin/sh
# install_test.sh BUILD_DIR: installs into a fresh prefix and checks that the desktop's menus
# can find the program: the desktop entry parses as a key file,
# its Exec names the installed executable, and the icon it names is in the hicolor theme.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
entry="$prefix/share/applications/fr.vemo.quillbarrow.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/fr.vemo.quillbarrow.svg"
test -x "$prefix/bin/quillbarrow" || { echo "no executable"; exit 1; }
test -f "$entry" || { echo "no desktop entry"; exit 1; }
test -s "$icon" || { echo "no icon"; exit 1; }
grep -q '<svg' "$icon" || { echo "icon is not an SVG"; exit 1; }
# Read the entry back the way the desktop does.
out=$(XDG_DATA_DIRS="$prefix/share" python3 - "$entry" <<'PY'
import sys, configparser
c = configparser.RawConfigParser(); c.optionxform = str
c.read(sys.argv[1])
e = c["Desktop Entry"]
print(e["Type"], e["Name"], e["Icon"], e["Exec"], e.get("Terminal"), sep="|")
PY
)
case "$out" in
  "Application|Quillbarrow|fr.vemo.quillbarrow|\"$(cmake -LA -N "$build" | sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p')/bin/quillbarrow\"|false") ;;
  *) echo "unexpected entry: $out"; exit 1 ;;
esac
echo ok
