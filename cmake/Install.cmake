# What `cmake --install` puts where, besides the executables (installed by their own
# folders): the systemd unit, the sysusers.d entry of the service user, the example
# environment file and the operator documentation.
set(TARNWICK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "systemd system unit folder, relative to the install prefix")
set(TARNWICK_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "sysusers.d folder, relative to the install prefix")

# The unit names the installed binary, so it is written at install time.
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallUnit.cmake.in
               ${PROJECT_BINARY_DIR}/InstallUnit.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallUnit.cmake)

install(FILES packaging/sysusers.d/tarnwick-agent.conf DESTINATION ${TARNWICK_SYSUSERSDIR})
# The example environment file lives outside the documentation folder, which minimal
# images leave out (path-exclude=/usr/share/doc/*).
install(FILES packaging/agent.env.example DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick-agent)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
