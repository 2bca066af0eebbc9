# Every dependency is a Debian package (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)

# Standalone Asio is header-only.
add_library(kiv_asio INTERFACE)
target_compile_definitions(kiv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kiv_asio INTERFACE Threads::Threads)
# Asio 1.22 turns co_await on for clang only with <experimental/coroutine>; clang 16 has the standard one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(kiv_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
