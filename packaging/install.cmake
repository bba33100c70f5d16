# Installation (cmake --install) and the Debian package (cpack).
#
#   <bin>/DevUviviService                   the service
#   <bin>/devuvivictl                       its control command
#   <datadir>/devuvivi/data/                the route and template files
#   <datadir>/devuvivi/config -> <sysconfdir>/devuvivi
#                                           so that the working directory
#                                           <datadir>/devuvivi holds both
#   <sysconfdir>/devuvivi/                  broker.json (none shipped), service.json
#                                           (shipped without the record lines)
#   <mandir>/man1/                          DevUviviService.1, devuvivictl.1
#   <prefix>/lib/systemd/system/devuvivi.service
#   <prefix>/lib/sysusers.d/devuvivi.conf   the system user it runs as
#   <docdir>/                               README.md, docs/ and example settings
# UVIVI_PACKAGE, UVIVI_WORKDIR and UVIVI_CONFDIR are set by the top-level
# CMakeLists.txt (the service is built knowing them).
set(UVIVI_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(UVIVI_SYSUSERSDIR ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)

install(TARGETS DevUviviService devuvivictl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${UVIVI_WORKDIR}/data
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The settings directory: created empty, so that every default applies
# until the operator writes a file there. Its files hold the broker's
# password and the access token: neither world-readable from the start, the
# service's group is given by the postinst.
install(DIRECTORY DESTINATION ${UVIVI_CONFDIR}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(CODE "
  set(link \"\$ENV{DESTDIR}${UVIVI_WORKDIR}/config\")
  file(REMOVE \"\${link}\")
  file(CREATE_LINK \"${UVIVI_CONFDIR}\" \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link} -> ${UVIVI_CONFDIR}\")
")

# The installation's own service.json: a service's log grows without
# bound with the line of every telemetry record, so it leaves them out. A
# conffile: an operator's changes survive upgrades.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/service.json DESTINATION ${UVIVI_CONFDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${UVIVI_CONFDIR}/service.json\n")

# Manual pages, written by help2man from the programs' own --help and
# --version, compressed as Debian's policy asks. Without help2man (a
# development machine) there are none; the package's build needs it.
find_program(UVIVI_GZIP gzip REQUIRED)
find_program(UVIVI_HELP2MAN help2man)
if(UVIVI_HELP2MAN)
  set(manpages)
  set(DevUviviService_summary "truck-fleet telemetry simulator publishing over MQTT")
  set(devuvivictl_summary "starts, stops and shows DevUviviService runs")
  foreach(program DevUviviService devuvivictl)
    set(page ${CMAKE_BINARY_DIR}/packaging/${program}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${UVIVI_HELP2MAN} --no-info --section=1 --output=${page} --name=${${program}_summary}
              $<TARGET_FILE:${program}>
      COMMAND ${UVIVI_GZIP} -9nf ${page}
      DEPENDS ${program}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND manpages ${page}.gz)
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${manpages})
  install(FILES ${manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  add_custom_target(manpages)
  message(STATUS "help2man not found: no manual pages")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/devuvivi.service.in
               ${CMAKE_BINARY_DIR}/packaging/devuvivi.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/devuvivi.service DESTINATION ${UVIVI_UNITDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/devuvivi.sysusers DESTINATION ${UVIVI_SYSUSERSDIR}
        RENAME devuvivi.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The reference the README links to, beside it.
file(GLOB UVIVI_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png ${PROJECT_SOURCE_DIR}/docs/*.svg)
install(FILES ${UVIVI_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The package's change log, compressed as Debian's policy asks of a native
# package (gzip -9n: no name or time stamp, the same bytes every build).
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(UVIVI_GZIP gzip REQUIRED)
execute_process(COMMAND ${UVIVI_GZIP} -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/prerm.in ${CMAKE_BINARY_DIR}/packaging/prerm @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postrm.in ${CMAKE_BINARY_DIR}/packaging/postrm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${UVIVI_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "truck-fleet telemetry simulator publishing over MQTT")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Stands in for a fleet of coal-haulage trucks, so that a transport platform
that takes vehicle data over MQTT can be tested without real vehicles. An
operator starts and stops runs and changes the speed over HTTP on port
8201; every simulated truck drives its route and publishes telemetry,
business events and driver-status alarms as JSON to an MQTT broker.")
set(CPACK_PACKAGE_CONTACT "DevUvivi maintainers <devuvivi-maintainers@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries (the broker client, fmt, the C++ runtime) are found
# by dpkg-shlibdeps from the executable; Boost.Asio and Beast are headers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto-clients")
# The maintainer scripts enable, start and stop the unit through
# deb-systemd-helper and deb-systemd-invoke, as debhelper writes them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/postinst
    ${CMAKE_BINARY_DIR}/packaging/prerm
    ${CMAKE_BINARY_DIR}/packaging/postrm
    ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
