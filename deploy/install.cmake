# Runs at install time (cmake --install, cpack). TARVEX_SOURCE_DIR and TARVEX_BINARY_DIR are set
# by the line before it in the install script; DESTDIR, when set, is honoured by file(INSTALL).
#
# The environment file lives in /etc for a /usr install (the package) and in PREFIX/etc
# otherwise, the way GNU installation directories place it; the unit names both paths in full.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
    set(_etc "/etc")
else()
    set(_etc "${_prefix}/etc")
endif()
set(TARVEX_EXEC "${_prefix}/bin/tarvex-api")
set(TARVEX_ENVIRONMENT_FILE "${_etc}/default/tarvex-api")

configure_file("${TARVEX_SOURCE_DIR}/deploy/systemd/tarvex-api.service.in"
               "${TARVEX_BINARY_DIR}/tarvex-api.service" @ONLY)
file(INSTALL "${TARVEX_BINARY_DIR}/tarvex-api.service"
     DESTINATION "${_prefix}/lib/systemd/system" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(INSTALL "${TARVEX_SOURCE_DIR}/deploy/tarvex-api.default"
     DESTINATION "${_etc}/default" RENAME tarvex-api
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Man pages and changelogs are installed compressed; -n keeps the name and time out, so the
# bytes repeat.
function(_tarvex_gzip source target)
    execute_process(COMMAND gzip -9 -n -c "${source}" OUTPUT_FILE "${target}"
                    RESULT_VARIABLE _gzip)
    if(NOT _gzip EQUAL 0)
        message(FATAL_ERROR "gzip of ${source} failed: ${_gzip}")
    endif()
endfunction()
_tarvex_gzip("${TARVEX_SOURCE_DIR}/deploy/tarvex-api.8" "${TARVEX_BINARY_DIR}/tarvex-api.8.gz")
file(INSTALL "${TARVEX_BINARY_DIR}/tarvex-api.8.gz"
     DESTINATION "${_prefix}/share/man/man8"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The copyright statement and the package's changelog, where Debian keeps them. The version
# carries no Debian revision (this project is its own upstream), so the changelog is
# changelog.gz, not changelog.Debian.gz.
_tarvex_gzip("${TARVEX_SOURCE_DIR}/deploy/debian/changelog" "${TARVEX_BINARY_DIR}/changelog.gz")
file(INSTALL "${TARVEX_SOURCE_DIR}/deploy/debian/copyright" "${TARVEX_BINARY_DIR}/changelog.gz"
     DESTINATION "${_prefix}/share/doc/tarvex-api"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
