# Runs at install time (cmake --install): writes the systemd unit with ExecStart at the binary
# where this installation put it, so that `--prefix P` gives P/bin/scanner. Expects
# SCANNER_UNIT_TEMPLATE and SCANNER_UNIT_DIR (relative to the prefix) to be set.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(SCANNER_EXEC "${prefix}/bin/scanner")
set(unit "$ENV{DESTDIR}${prefix}/${SCANNER_UNIT_DIR}/holder-scanner.service")
message(STATUS "Installing: ${unit}")
configure_file("${SCANNER_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
