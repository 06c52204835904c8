# The Debian package (scripts/package runs CPack's DEB generator on a built build folder).
#
# The package has a layout of its own, in the install component "deb": the binary as
# /usr/bin/holder-scanner (a name of its own in the shared /usr/bin), the unit in
# /lib/systemd/system, the example settings as a conffile in /etc/holder-scanner (the
# conffiles list is debian/conffiles), its manual page, and the README, copyright and
# changelog in /usr/share/doc/holder-scanner. Its rules are EXCLUDE_FROM_ALL, so a plain
# `cmake --install` still gives the layout of CMakeLists.txt beside this file (bin/scanner and
# share/holder-scanner/), and CPack installs the "deb" component only.
#
# The unit is neither enabled nor started by the package: the operator fills in the settings
# first. Its maintainer scripts are those debhelper's dh_installsystemd writes for such a unit
# (deb-systemd-helper, deb-systemd-invoke): a running systemd reloads its units, an upgrade
# restarts the service when it runs, a removal stops it.
set(SCANNER_DEB_MAINTAINER "Holder scanner maintainers <maintainers@holder-scanner.example>"
  CACHE STRING "Maintainer field (name <address>) of the Debian package")
set(doc share/doc/holder-scanner)
set(debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)

install(TARGETS scanner RUNTIME DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)
# The binary takes the package's name. CPack asks for stripped files (the rule above strips
# the debug symbols); the sections Debian's own packaging tools strip as well go here too.
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(RENAME \"\${bin}/scanner\" \"\${bin}/holder-scanner\")
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\${bin}/holder-scanner\" COMMAND_ERROR_IS_FATAL ANY)
  endif()"
  COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "
  set(SCANNER_UNIT_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/holder-scanner.service.in\")
  set(SCANNER_UNIT_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/unit-deb\")
  set(SCANNER_UNIT_DIR /lib/systemd/system)
  set(SCANNER_EXEC_PATH bin/holder-scanner)
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/install-unit.cmake\")"
  COMPONENT deb EXCLUDE_FROM_ALL)
# 0640, root's: as shipped every line is a comment and it holds no secret, but the operator
# puts the database password into this very file, and dpkg keeps the file (and its mode) from
# then on; so it is never readable by other users, without the operator having to remember a
# chmod. systemd reads it as root before starting the service.
install(FILES holder-scanner.env DESTINATION /etc/holder-scanner
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${debian}/copyright DESTINATION ${doc}
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${debian}/lintian-overrides DESTINATION share/lintian/overrides
  RENAME holder-scanner COMPONENT deb EXCLUDE_FROM_ALL)
# The manual page, and a native package's changelog in Debian's format, compressed as Debian
# policy asks (gzip -9n: no name, no time stamp) into the build folder, then installed. The
# changelog's date is SOURCE_DATE_EPOCH when set, else now.
install(CODE "
  set(staged \"${CMAKE_CURRENT_BINARY_DIR}/deb\")
  file(REMOVE_RECURSE \"\${staged}\")
  string(TIMESTAMP date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  file(WRITE \"\${staged}/changelog\" \"holder-scanner (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${SCANNER_DEB_MAINTAINER}  \${date}
\")
  file(COPY \"${debian}/holder-scanner.8\" DESTINATION \"\${staged}\")
  execute_process(COMMAND gzip -9n changelog holder-scanner.8 WORKING_DIRECTORY \"\${staged}\"
    COMMAND_ERROR_IS_FATAL ANY)
  set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL \"\${staged}/changelog.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${doc}\" \${mode})
  file(INSTALL \"\${staged}/holder-scanner.8.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/man/man8\"
    \${mode})"
  COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME holder-scanner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SCANNER_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SCANNER_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "token holder table of one EVM chain, kept by a service")
set(CPACK_PACKAGE_DESCRIPTION "\
A long-running service that keeps the table of the holders of a set of ERC-20
tokens of one EVM chain in MySQL/MariaDB or SQLite, reading Transfer logs and
balances over Ethereum JSON-RPC, with Prometheus figures on a small HTTP
listener.

The systemd unit holder-scanner.service is installed but neither enabled nor
started: fill in /etc/holder-scanner/holder-scanner.env first, then enable it.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Staged through DESTDIR, so that /etc and /lib land inside the package, under a /usr prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};holder_scanner;deb;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/conffiles ${debian}/postinst ${debian}/prerm
  ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
