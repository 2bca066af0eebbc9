# Every dependency is a Debian package (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
# GoogleTest only for the suites: the tree `make run` configures (scripts/install-deps --run) may lack it.
set(KIV_TESTS AUTO CACHE STRING "Build the suites, fuzz replays and benchmarks: AUTO (where GoogleTest is found), ON or OFF")
set_property(CACHE KIV_TESTS PROPERTY STRINGS AUTO ON OFF)
if(KIV_TESTS STREQUAL "ON")
  find_package(GTest REQUIRED)
elseif(KIV_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
endif()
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
