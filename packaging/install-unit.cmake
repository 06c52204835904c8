# Runs at install time (cmake --install, and CPack's staging): writes the systemd unit with
# ExecStart at the binary where this installation put it, so that `--prefix P` gives
# P/bin/scanner. Expects SCANNER_UNIT_TEMPLATE, SCANNER_UNIT_STAGE (a folder of the build
# where the unit is written first), SCANNER_UNIT_DIR (relative to the prefix, or absolute) and
# SCANNER_EXEC_PATH (the binary, relative to the prefix) to be set.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(SCANNER_EXEC "${prefix}/${SCANNER_EXEC_PATH}")
configure_file("${SCANNER_UNIT_TEMPLATE}" "${SCANNER_UNIT_STAGE}/holder-scanner.service" @ONLY)
if(NOT IS_ABSOLUTE "${SCANNER_UNIT_DIR}")
  set(SCANNER_UNIT_DIR "${prefix}/${SCANNER_UNIT_DIR}")
endif()
# file(INSTALL) as the install rules use it: under DESTDIR, into the manifest, and any folder
# it creates gets the default folder permissions rather than the umask's.
file(INSTALL "${SCANNER_UNIT_STAGE}/holder-scanner.service" DESTINATION "${SCANNER_UNIT_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
