# What `cmake --install` puts where, and the Debian packages that `cpack` (the `package` target)
# makes of it, one for each install component: docreg (every install() without a COMPONENT), and
# docreg-web (the component "web", host/serve/debian/packaging.cmake).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME docreg)

# docreg reaches its folder under lib/ through its RPATH; everything in that folder finds the
# runtime beside it. docreg-gtk.so is docreg's windows, loaded from there when a window opens.
set_target_properties(docreg PROPERTIES INSTALL_RPATH "$ORIGIN/${DOCREG_BIN_TO_LIBDIR}")
install(TARGETS docreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS docrtl docsheets KIVU_DRB docreg-gtk
        LIBRARY DESTINATION ${DOCREG_INSTALL_LIBDIR}
        NAMELINK_SKIP)

# The manual page, made from its scdoc source at build time and compressed as Debian keeps them.
find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc is not installed: scripts/bootstrap installs it")
endif()
set(DOCREG_MAN_SOURCE ${CMAKE_SOURCE_DIR}/host/docs/docreg.1.scd)
set(DOCREG_MAN_PAGE ${CMAKE_BINARY_DIR}/docreg.1.gz)
add_custom_command(
  OUTPUT ${DOCREG_MAN_PAGE}
  COMMAND sh -c "'${SCDOC}' < '${DOCREG_MAN_SOURCE}' | gzip -9n > '${DOCREG_MAN_PAGE}'"
  DEPENDS ${DOCREG_MAN_SOURCE}
  COMMENT "Making the manual page docreg(1)"
  VERBATIM)
add_custom_target(docreg_man ALL DEPENDS ${DOCREG_MAN_PAGE})
install(FILES ${DOCREG_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion on demand from this folder, by the command's name.
install(FILES ${CMAKE_SOURCE_DIR}/host/docs/docreg.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME docreg)

# The desktop's menu entry (docreg launch) and its icon, where the freedesktop.org menus and icon
# themes look for them.
install(FILES ${CMAKE_SOURCE_DIR}/host/desktop/docreg.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/host/desktop/docreg.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The copyright file is where Debian's tools and users look for the licence, changelog.gz where
# they look for the changes (CHANGELOG, in Debian's format: its first entry is this version).
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
file(STRINGS CHANGELOG DOCREG_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT DOCREG_CHANGELOG_TOP MATCHES "^docreg \\(${PROJECT_VERSION}\\)")
  message(WARNING "CHANGELOG's first entry is not of version ${PROJECT_VERSION}")
endif()
set(DOCREG_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${DOCREG_CHANGELOG}
  COMMAND sh -c "gzip -9n < '${CMAKE_SOURCE_DIR}/CHANGELOG' > '${DOCREG_CHANGELOG}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG
  VERBATIM)
add_custom_target(docreg_changelog ALL DEPENDS ${DOCREG_CHANGELOG})
install(FILES ${DOCREG_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(host/serve/debian/packaging.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL docreg web)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME docreg)
set(CPACK_DEBIAN_DOCREG_PACKAGE_NAME docreg)
set(CPACK_PACKAGE_VENDOR "the docreg developers")
set(DOCREG_MAINTAINER "docreg developers <docreg@example.org>"
    CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${DOCREG_MAINTAINER})
# Each package's description: a summary line, then lines of at most 80 characters, as Debian's
# control file wants them (no common summary: CPack would put it before each).
set(CPACK_DEBIAN_DOCREG_DESCRIPTION "document registry host with a register export plug-in
docreg keeps a registry of documents in SQLite or on a PostgreSQL server and
runs export plug-ins on it. Its plug-in KIVU_DRB writes the register into a
new .xls or .xlsx workbook, one row per document coloured by its deadline
state, with its open tasks, a legend and a footer.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the binaries' shared libraries, as dpkg-shlibdeps finds them; the
# libraries of docreg's own folder are its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# --open runs the desktop's opener; a package without it only warns.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${DOCREG_INSTALL_LIBDIR})
# Stripped: a package carries no debug symbols (the build folder keeps them).
set(CPACK_STRIP_FILES ON)
include(CPack)
