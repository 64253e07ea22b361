# Desktop libraries, all from Debian's packages (scripts/install-deps.sh). Every target is
# IMPORTED from pkg-config; modules link only the ones they need, so the layers below the
# GTK one build and test without a display library.
pkg_check_modules(QUIL_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(QUIL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QUIL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(QUIL_DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-gtk3-0.4)
pkg_check_modules(QUIL_NOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_package(ZLIB REQUIRED)
