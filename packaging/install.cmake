# Installation (cmake --install) and the Debian package (cpack).
#
#   <bin>/DevUviviService                   the service
#   <bin>/devuvivictl                       its control command
#   <datadir>/devuvivi/data/                the route and template files
#   <datadir>/devuvivi/config -> <sysconfdir>/devuvivi
#                                           so that the working directory
#                                           <datadir>/devuvivi holds both
#   <sysconfdir>/devuvivi/                  broker.json, service.json (none shipped)
#   <prefix>/lib/systemd/system/devuvivi.service
#   <prefix>/lib/sysusers.d/devuvivi.conf   the system user it runs as
#   <docdir>/                               README.md and example settings
set(UVIVI_PACKAGE devuvivi)
set(CMAKE_INSTALL_DOCDIR share/doc/${UVIVI_PACKAGE} CACHE PATH "Documentation (README, example settings)")
include(GNUInstallDirs)

set(UVIVI_WORKDIR ${CMAKE_INSTALL_FULL_DATADIR}/${UVIVI_PACKAGE})
set(UVIVI_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/${UVIVI_PACKAGE})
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

configure_file(${CMAKE_CURRENT_LIST_DIR}/devuvivi.service.in
               ${CMAKE_BINARY_DIR}/packaging/devuvivi.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/devuvivi.service DESTINATION ${UVIVI_UNITDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/devuvivi.sysusers DESTINATION ${UVIVI_SYSUSERSDIR}
        RENAME devuvivi.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/postinst
    ${CMAKE_BINARY_DIR}/packaging/prerm
    ${CMAKE_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
