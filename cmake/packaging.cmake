# Install rules and the Debian package (CPack, DEB generator).
#   cmake --preset package && cmake --build --preset package && cpack --config build/package/CPackConfig.cmake
# gives build/package/tarnbox-wsvnc_<version>_amd64.deb. The unit expects the
# binary in /usr/bin and conf.ini in /etc/tarnbox-wsvnc, i.e. the prefix /usr;
# other prefixes get a unit rewritten to their own paths.
include(GNUInstallDirs)

set(TARN_DEPLOY ${PROJECT_SOURCE_DIR}/deploy)
set(TARN_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnbox-wsvnc)

if(TARGET tarnbox-wsvnc)
  install(TARGETS tarnbox-wsvnc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The unit as shipped in deploy/, with its two paths made to match this prefix.
file(READ ${TARN_DEPLOY}/tarnbox-wsvnc.service tarn_unit)
string(REPLACE "ExecStart=/usr/bin/" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/" tarn_unit "${tarn_unit}")
string(REPLACE "WorkingDirectory=/etc/tarnbox-wsvnc" "WorkingDirectory=${TARN_CONF_DIR}" tarn_unit "${tarn_unit}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deploy/tarnbox-wsvnc.service CONTENT "${tarn_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARN_DEPLOY}/tarnbox-wsvnc.service)
install(FILES ${PROJECT_BINARY_DIR}/deploy/tarnbox-wsvnc.service
  DESTINATION lib/systemd/system)
install(FILES ${TARN_DEPLOY}/tarnbox-wsvnc.sysusers
  DESTINATION lib/sysusers.d RENAME tarnbox-wsvnc.conf)

# Manual page and the Debian documents, compressed as Debian policy asks
# (gzip -9n: no name, no time stamp, so the package builds reproducibly).
find_program(TARN_GZIP gzip REQUIRED)
set(tarn_doc_dir ${PROJECT_BINARY_DIR}/deploy/doc)
file(MAKE_DIRECTORY ${tarn_doc_dir})
# the page's header carries the project's version
configure_file(${TARN_DEPLOY}/tarnbox-wsvnc.1 ${tarn_doc_dir}/tarnbox-wsvnc.1 @ONLY)
add_custom_command(
  OUTPUT ${tarn_doc_dir}/tarnbox-wsvnc.1.gz ${tarn_doc_dir}/changelog.gz
  COMMAND ${TARN_GZIP} -9n -c ${tarn_doc_dir}/tarnbox-wsvnc.1 > ${tarn_doc_dir}/tarnbox-wsvnc.1.gz
  COMMAND ${TARN_GZIP} -9n -c ${TARN_DEPLOY}/debian/changelog > ${tarn_doc_dir}/changelog.gz
  DEPENDS ${tarn_doc_dir}/tarnbox-wsvnc.1 ${TARN_DEPLOY}/debian/changelog
  VERBATIM)
add_custom_target(tarn_package_docs ALL
  DEPENDS ${tarn_doc_dir}/tarnbox-wsvnc.1.gz ${tarn_doc_dir}/changelog.gz)
install(FILES ${tarn_doc_dir}/tarnbox-wsvnc.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tarn_doc_dir}/changelog.gz ${TARN_DEPLOY}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TARN_DEPLOY}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnbox-wsvnc)

# conf.ini holds the backend's shared key: never world-readable, and never
# written over an operator's own on a later `cmake --install` (file(INSTALL)
# adds DESTDIR itself; the check must add it by hand). The package's
# postinst hands it to the service's group once that group exists.
install(CODE "
  set(conf \"\$ENV{DESTDIR}${TARN_CONF_DIR}/conf.ini\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Keeping: \${conf}\")
  else()
    file(INSTALL DESTINATION \"${TARN_CONF_DIR}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
      FILES \"${TARN_DEPLOY}/conf.ini\")
  endif()
")

# The changelog's newest entry names the version that the package carries.
file(STRINGS ${TARN_DEPLOY}/debian/changelog tarn_changelog_top LIMIT_COUNT 1)
if(NOT tarn_changelog_top MATCHES "^tarnbox-wsvnc \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${tarn_changelog_top}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnbox-wsvnc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnbox-wsvnc developers <tarnbox-wsvnc@tarnbox.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket-to-VNC relay for browser VNC viewers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# the summary above is the synopsis line; this is the extended description
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Browser VNC viewers open a WebSocket on /websockify; for each the service asks
a management backend over HTTP whether to admit it and which VNC server it may
reach, then relays bytes both ways, pinging every viewer every 8 seconds.
.
The package runs it as a hardened systemd service under its own user, with its
configuration in /etc/tarnbox-wsvnc/conf.ini.")
# Library dependencies come from dpkg-shlibdeps (dpkg-dev); the user is made by
# systemd-sysusers (systemd, or the standalone one in containers); the
# maintainer scripts use deb-systemd-helper (init-system-helpers).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${TARN_DEPLOY}/debian/postinst ${TARN_DEPLOY}/debian/prerm ${TARN_DEPLOY}/debian/postrm
  ${TARN_DEPLOY}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
