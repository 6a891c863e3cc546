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

# Manual pages, compressed as Debian ships them: tarnwick-agent(1) written from the option
# table by tarnwick-optionsdoc (as docs/options.md is), tarnwick-summarize(1) as kept in
# packaging/man. Built with the default target ("tarnwick-manpages" alone).
set(_man ${PROJECT_BINARY_DIR}/man)
add_custom_command(OUTPUT ${_man}/tarnwick-agent.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_man}
  COMMAND sh -c "\"$1\" --man | gzip -9n >\"$2\"" sh $<TARGET_FILE:tarnwick-optionsdoc>
          ${_man}/tarnwick-agent.1.gz
  DEPENDS tarnwick-optionsdoc
  VERBATIM)
add_custom_command(OUTPUT ${_man}/tarnwick-summarize.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_man}
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh
          ${PROJECT_SOURCE_DIR}/packaging/man/tarnwick-summarize.1 ${_man}/tarnwick-summarize.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/tarnwick-summarize.1
  VERBATIM)
add_custom_target(tarnwick-manpages ALL
  DEPENDS ${_man}/tarnwick-agent.1.gz ${_man}/tarnwick-summarize.1.gz)
install(FILES ${_man}/tarnwick-agent.1.gz ${_man}/tarnwick-summarize.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
