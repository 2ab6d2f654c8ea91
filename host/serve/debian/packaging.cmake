# The docreg-web package (the install component "web"): docreg serve as a Debian service. The
# service's code is docreg's own (docreg serve runs docreg export); this package holds what makes
# it a system service: the systemd unit, the service's user (sysusers.d), the configuration that
# its postinst puts in /etc/docreg when there is none, the manual page docreg-serve(1) and the
# maintainer scripts. Included by packaging.cmake, after the changelog is made and before the
# components' common files.
set(DOCREG_WEB_DIR ${CMAKE_SOURCE_DIR}/host/serve/debian)

install(FILES ${DOCREG_WEB_DIR}/docreg-web.service DESTINATION lib/systemd/system COMPONENT web)
install(FILES ${DOCREG_WEB_DIR}/docreg-web.sysusers DESTINATION lib/sysusers.d
        RENAME docreg-web.conf COMPONENT web)
# The configuration's first version, which postinst copies to /etc/docreg/serve.conf when that
# does not exist: the administrator's file is theirs from then on, and never written over.
install(FILES ${DOCREG_WEB_DIR}/serve.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/docreg-web
        COMPONENT web)

set(DOCREG_SERVE_MAN_SOURCE ${CMAKE_SOURCE_DIR}/host/docs/docreg-serve.1.scd)
set(DOCREG_SERVE_MAN_PAGE ${CMAKE_BINARY_DIR}/docreg-serve.1.gz)
add_custom_command(
  OUTPUT ${DOCREG_SERVE_MAN_PAGE}
  COMMAND sh -c "'${SCDOC}' < '${DOCREG_SERVE_MAN_SOURCE}' | gzip -9n > '${DOCREG_SERVE_MAN_PAGE}'"
  DEPENDS ${DOCREG_SERVE_MAN_SOURCE}
  COMMENT "Making the manual page docreg-serve(1)"
  VERBATIM)
add_custom_target(docreg_serve_man ALL DEPENDS ${DOCREG_SERVE_MAN_PAGE})
install(FILES ${DOCREG_SERVE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT web)

# Its copyright and changelog come with every package's (packaging.cmake).
set(CPACK_DEBIAN_WEB_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_WEB_PACKAGE_SECTION web)
# The service is docreg of this very version: docreg serve runs docreg export.
set(CPACK_COMPONENT_WEB_DEPENDS docreg)
# systemd-sysusers makes the user; deb-systemd-invoke (init-system-helpers, which every Debian
# system has) restarts and stops the unit.
set(CPACK_DEBIAN_WEB_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_WEB_PACKAGE_RECOMMENDS "apache2-utils")
set(CPACK_DEBIAN_WEB_PACKAGE_SUGGESTS "nginx | apache2")
set(CPACK_DEBIAN_WEB_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_WEB_PACKAGE_CONTROL_EXTRA
    ${DOCREG_WEB_DIR}/postinst ${DOCREG_WEB_DIR}/prerm ${DOCREG_WEB_DIR}/postrm)
set(CPACK_DEBIAN_WEB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What lintian notes of the package and is so on purpose (packaging.cmake writes the overrides).
set(DOCREG_LINTIAN_web
    "# docreg serve's service needs what systemd gives it (its sandbox, its state folder, its user):
# there is no init.d script for it.
docreg-web: package-supports-alternative-init-but-no-init.d-script \
[usr/lib/systemd/system/docreg-web.service]
# docreg-serve(1) is the page of docreg serve, a command of docreg, which this package depends on.
docreg-web: spare-manual-page [usr/share/man/man1/docreg-serve.1.gz]")
set(CPACK_DEBIAN_WEB_DESCRIPTION "document register for the office's browsers (docreg serve)
docreg serve serves a page and an HTTP API from the office's registry server:
every clerk signs in from a browser, exports a selection of the register,
watches it and downloads the workbook, which docreg export writes in a
process of its own. Sign-in against an htpasswd file or as the clerks'
PostgreSQL roles; TLS, or a reverse proxy in front of it.
.
This package runs it as a systemd service of its own user; configure
/etc/docreg/serve.conf, then systemctl enable --now docreg-web.")
