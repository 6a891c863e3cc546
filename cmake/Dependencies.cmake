# System libraries, all from Debian packages installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# ISA-L: CRC32C with the CPU's instructions (and portable code where it has none).
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# libsystemd: readiness, status and watchdog notifications, and journal fields.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# cpp-httplib: Debian ships it compiled (libcpp-httplib.so); its pkg-config flags carry the
# feature defines the library was built with, which the header must see too.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib_headers INTERFACE)
target_link_libraries(httplib_headers INTERFACE PkgConfig::HTTPLIB Threads::Threads)

if(TARNWICK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TARNWICK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
