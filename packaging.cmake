# What `cmake --install` puts where, and the Debian packages that `cpack` (the `package` target)
# makes of it: one package for each install component.
#
#   docreg              the program, the plug-in with its runtime, the engine, the translations,
#                       the manual and the completion: what a server or cron needs, without GTK
#   docreg-desktop      the window module and the launcher's menu entry and icon
#   docreg-libreoffice  the LibreOffice Calc bridge (built where the LibreOffice SDK is)
#   docreg-web          docreg serve as a systemd service: its unit, user, configuration and
#                       manual page (host/serve/debian/packaging.cmake); its code is docreg's
#
# An install() without a COMPONENT is docreg's (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME). docreg
# names the other two packages when their files are missing (host/program).

# docreg reaches its folder under lib/ through its RPATH; everything in that folder finds the
# runtime beside it. docreg-gtk.so is docreg's windows, loaded from there when a window opens.
# What is installed is linked with the search path it has installed, never rewritten at install
# time (host/CMakeLists.txt says why): the program as docreg-installed, the libraries with the
# path they have in the build folder too.
set_target_properties(docreg-installed PROPERTIES INSTALL_RPATH "$ORIGIN/${DOCREG_BIN_TO_LIBDIR}")
set_target_properties(docrtl docsheets KIVU_DRB docreg-gtk PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
if(TARGET doccalc)
  set_target_properties(doccalc PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
endif()
install(TARGETS docreg-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT docreg)
install(TARGETS docrtl docsheets KIVU_DRB
        LIBRARY DESTINATION ${DOCREG_INSTALL_LIBDIR} COMPONENT docreg
        NAMELINK_SKIP)
install(TARGETS docreg-gtk LIBRARY DESTINATION ${DOCREG_INSTALL_LIBDIR} COMPONENT desktop)
set(DOCREG_COMPONENTS docreg desktop)
if(TARGET doccalc)
  install(TARGETS doccalc LIBRARY DESTINATION ${DOCREG_INSTALL_LIBDIR} COMPONENT libreoffice
          NAMELINK_SKIP)
  list(APPEND DOCREG_COMPONENTS libreoffice)
else()
  message(STATUS "Packages: no docreg-libreoffice, the LibreOffice bridge is not built")
endif()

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
install(FILES ${DOCREG_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docreg)

# bash-completion loads a command's completion on demand from this folder, by the command's name.
install(FILES ${CMAKE_SOURCE_DIR}/host/docs/docreg.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME docreg COMPONENT docreg)

# The desktop's menu entry (docreg launch) and its icon, where the freedesktop.org menus and icon
# themes look for them.
install(FILES ${CMAKE_SOURCE_DIR}/host/desktop/docreg.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${CMAKE_SOURCE_DIR}/host/desktop/docreg.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)

# The copyright file is where Debian's tools and users look for the licence, changelog.gz where
# they look for the changes (CHANGELOG, in Debian's format: its first entry is this version);
# each package has both in its own folder of share/doc, README only docreg's.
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
# docreg serve's service: the component "web" (docreg-web).
include(host/serve/debian/packaging.cmake)
list(APPEND DOCREG_COMPONENTS web)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docreg)
foreach(component ${DOCREG_COMPONENTS})
  set(package docreg-${component})
  if(component STREQUAL "docreg")
    set(package docreg)
  endif()
  set(DOCREG_PACKAGE_${component} ${package})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
          COMPONENT ${component})
  install(FILES ${DOCREG_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()

# What lintian would note of the packages and is so on purpose, with the reasons, which lintian
# shows beside the notes it then leaves out.
set(DOCREG_LINTIAN_docreg
    "# The runtime is built with _FORTIFY_SOURCE, but each buffer it hands the C library is either one
# of a fixed size that the compiler proves sufficient (the file calls' PATH_MAX buffers) or one on
# the heap, whose size it cannot know: no call is left for it to check at run time.
docreg: hardening-no-fortify-functions [usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/docreg/libdocrtl.so]")
set(DOCREG_LINTIAN_desktop
    "# The menu entry runs docreg, which is in the package docreg that this one depends on.
docreg-desktop: desktop-command-not-in-package docreg [usr/share/applications/docreg.desktop]")
set(DOCREG_LINTIAN_libreoffice
    "# The UNO runtime has to be loaded from the office's program folder: through the links in the
# library folder its libraries would not find the office's own beside them (\$ORIGIN), and the
# bridge could not start the office's server (libreglo.so).
docreg-libreoffice: custom-library-search-path RUNPATH /usr/lib/libreoffice/program \
[usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/docreg/libdoccalc.so]
# It is built with _FORTIFY_SOURCE, but each of its calls that the C library could check (poll,
# read, recv, memcpy) has a size that the compiler proves within bounds or cannot know, so none
# needs the checked form, and lintian takes the absence of any for no fortification at all.
docreg-libreoffice: hardening-no-fortify-functions \
[usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/docreg/libdoccalc.so]")
foreach(component ${DOCREG_COMPONENTS})
  if(DEFINED DOCREG_LINTIAN_${component})
    set(overrides ${CMAKE_BINARY_DIR}/lintian/${DOCREG_PACKAGE_${component}})
    file(WRITE ${overrides} "${DOCREG_LINTIAN_${component}}\n")
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${DOCREG_COMPONENTS})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME docreg)
set(CPACK_PACKAGE_VENDOR "the docreg developers")
set(DOCREG_MAINTAINER "docreg developers <docreg@example.org>"
    CACHE STRING "The packages' Maintainer field")
set(CPACK_PACKAGE_CONTACT ${DOCREG_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
foreach(component ${DOCREG_COMPONENTS})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${DOCREG_PACKAGE_${component}})
endforeach()

# The descriptions: a summary line, then lines of at most 80 characters, as Debian's control file
# wants them. No common CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each.
set(CPACK_DEBIAN_DOCREG_DESCRIPTION "document registry host with a register export plug-in
docreg keeps a registry of documents in SQLite or on a PostgreSQL server and
runs export plug-ins on it. Its plug-in KIVU_DRB writes the register into a
new .xls or .xlsx workbook, one row per document coloured by its deadline
state, with its open tasks, a legend and a footer, with docreg's own
spreadsheet engine.
.
This package is what scripts, cron and servers need: the windows are in
docreg-desktop, the LibreOffice Calc bridge in docreg-libreoffice.")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "document registry host: windows and desktop menu entry
The windows of docreg (GTK 4): the save dialog, the message boxes and the
progress of an export started from the desktop, and the menu entry that
exports the registry that ~/.config/docreg/docreg.conf names.")
set(CPACK_DEBIAN_LIBREOFFICE_DESCRIPTION "document registry host: export through LibreOffice Calc
With this package, docreg export --application libreoffice has the register
written by a LibreOffice Calc, on the desktop or headless, in place of
docreg's own spreadsheet engine.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)

# The dependencies are those of the binaries' shared libraries, as dpkg-shlibdeps finds them for
# each package; docreg's own folder of libraries holds its private ones, which the other packages
# find in the build folder (the same libraries, before stripping) and have through their
# dependency on docreg, of this very version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${DOCREG_INSTALL_LIBDIR} ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DESKTOP_DEPENDS docreg)
set(CPACK_COMPONENT_LIBREOFFICE_DEPENDS docreg)
# --open runs the desktop's opener, which a server does without (docreg then only warns).
set(CPACK_DEBIAN_DOCREG_PACKAGE_SUGGESTS "docreg-desktop, docreg-libreoffice, xdg-utils")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "xdg-utils")
# The bridge drives a Calc that it starts (soffice); the UNO libraries it links come through
# dpkg-shlibdeps.
set(CPACK_DEBIAN_LIBREOFFICE_PACKAGE_DEPENDS "libreoffice-calc-nogui | libreoffice-calc")
# Stripped as Debian's dh_strip strips: no symbols but those that the dynamic linker needs, and no
# .comment or .note section (the build folder keeps the symbols). CPack's own stripping keeps
# .comment; this script runs on the staged files before they are packed.
find_program(DOCREG_STRIP NAMES ${CMAKE_STRIP} strip REQUIRED)
set(DOCREG_STRIP_SCRIPT ${CMAKE_BINARY_DIR}/strip-packaged.cmake)
file(CONFIGURE OUTPUT ${DOCREG_STRIP_SCRIPT} @ONLY CONTENT [[
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  set(options --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\.so$")
    list(APPEND options --strip-unneeded)
  endif()
  execute_process(COMMAND "@DOCREG_STRIP@" ${options} "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${file}")
  endif()
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${DOCREG_STRIP_SCRIPT})
include(CPack)
