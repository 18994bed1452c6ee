# What a desktop installation carries besides the helper and its panel (a
# desktop entry, an icon, manual pages, the copyright and changelog), and
# the Debian package made from everything `cmake --install` installs.
# scripts/package builds it.

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(BRIMVALE_PACKAGE_NAME brimvale-resolve-helper)

# Debian wants the manual page and the changelog compressed with gzip -9
# and no name or time stamp in the header, so that a rebuild gives the same
# bytes.
find_program(BRIMVALE_GZIP gzip REQUIRED)
set(_gz)
foreach(_src IN ITEMS ${BRIMVALE_PACKAGE_NAME}.1 brimvale-resolve-install-script.1 changelog)
  set(_out ${_pkg_out}/${_src}.gz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${BRIMVALE_GZIP} ${_pkg}/${_src} ${_out}
    DEPENDS ${_pkg}/${_src}
    COMMENT "Compressing ${_src}"
    VERBATIM)
  list(APPEND _gz ${_out})
endforeach()
add_custom_target(brimvale_desktop_files ALL DEPENDS ${_gz})
# Built with the helper, so that `cmake --install` works after a build of
# the helper alone (scripts/run builds only that target).
add_dependencies(brimvale-resolve-helper brimvale_desktop_files)

set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${BRIMVALE_PACKAGE_NAME})
install(FILES ${_pkg}/${BRIMVALE_PACKAGE_NAME}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/${BRIMVALE_PACKAGE_NAME}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_pkg_out}/${BRIMVALE_PACKAGE_NAME}.1.gz ${_pkg_out}/brimvale-resolve-install-script.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/copyright ${_pkg_out}/changelog.gz DESTINATION ${_doc})
install(FILES ${_pkg}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${BRIMVALE_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${BRIMVALE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brimvale")
set(CPACK_PACKAGE_CONTACT "Brimvale <helper@${BRIMVALE_PRODUCT_DOMAIN}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local helper for the Brimvale caption panel and DaVinci Resolve")
set(CPACK_PACKAGE_DESCRIPTION
  "A small local process that serves the Brimvale caption panel to the browser\n"
  "on 127.0.0.1, authenticates every call with a per-run token, keeps the\n"
  "panel's files, settings and secrets, runs curl and ffmpeg for it and\n"
  "drives DaVinci Resolve through a file bridge with a script inside Resolve.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${BRIMVALE_PRODUCT_DOMAIN}")
# The programs the helper runs; ffmpeg only decodes audio, so the rest of
# the helper works without it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, xdg-utils, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
# The C library version the binary needs, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
