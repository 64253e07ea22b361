# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)

# Boost 1.81 is header-only for what we use (Asio, Beast, URL in header mode).
set(QUIL_BOOST_INCLUDE /usr/include CACHE PATH "Boost 1.81 headers")
add_library(quil_boost INTERFACE)
target_compile_definitions(quil_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_URL_NO_LIB)
target_link_libraries(quil_boost INTERFACE Threads::Threads)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-core)
find_package(nlohmann_json 3.11 REQUIRED)
