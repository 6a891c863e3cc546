# The Debian package: `cpack -G DEB` in the build folder. Installs under /usr with the
# unit, the sysusers.d entry and the documentation; the maintainer scripts create the
# service user and reload systemd but neither enable nor start the service. Dependencies
# are computed from the shared libraries the executables link (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME "tarnwick-agent")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(TARNWICK_PACKAGE_CONTACT "Tarnwick Agent maintainers <agent@tarnwick.io>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TARNWICK_PACKAGE_CONTACT}")

# The copyright file and the changelog every Debian package carries; the changelog's entry
# is the project's version.
configure_file(packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${PROJECT_BINARY_DIR}/packaging/changelog
          ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tarnwick-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "indexes robot recordings and imports them to the Tarnwick platform")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The Tarnwick Agent manages a local store of recordings and enables selective"
  "import to the Tarnwick platform. It indexes MCAP and ROS bag 2.0 recordings"
  "(reading only their summary or index) into a local SQLite database, lists them"
  "over a local HTTP API, reports them to the platform, uploads the recordings"
  "users ask for, deletes recordings past their retention period and exports"
  "Prometheus metrics. It runs as a sandboxed systemd service.")
# The unit is written at install time from the install prefix: with DESTDIR staging that
# prefix is the real /usr, not CPack's staging folder. CPACK_INSTALL_PREFIX is the prefix
# CPack installs with when it stages through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers (or adduser, where systemd is absent) creates the service user in
# postinst; the maintainer scripts reach systemd through deb-systemd-helper and
# deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CPACK_STRIP_FILES ON)
endif()

include(CPack)
