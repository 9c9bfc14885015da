# The installation: the Linux form of the known folders (design: ProgramFiles=/opt, ProgramData=/var/opt).
#   /opt/Mervoss/Ostrany                 programs, shipped data, tools, docs, and the default settings
#   /var/opt/Mervoss/Ostrany/4.9/etc     the configuration, seeded from the defaults where it is missing
#   /var/opt/Mervoss/Ostrany/4.9/var     logs, temporary and downloaded data
# `cmake --install` (DESTDIR honoured) lays out all of it. The package carries the "programs" component
# only; its postinst seeds the configuration, so an upgrade never writes over an administrator's files.
set(OSTRANY_INSTALL_PROGRAMS "/opt/Mervoss/Ostrany")
set(OSTRANY_INSTALL_DATA "/var/opt/Mervoss/Ostrany/${PROJECT_VERSION}")
set(OSTRANY_INSTALL_DEFAULTS "${OSTRANY_INSTALL_PROGRAMS}/defaults")
set(OSTRANY_INSTALL_UNITS "/lib/systemd/system")
set(_res "${PROJECT_SOURCE_DIR}/src.res/opt/ostrany")

install(TARGETS ${_programs} RUNTIME DESTINATION ${OSTRANY_INSTALL_PROGRAMS} COMPONENT programs)
install(PROGRAMS scripts/ostrany-password scripts/ostrany-oneshot
        DESTINATION ${OSTRANY_INSTALL_PROGRAMS} COMPONENT programs)
install(PROGRAMS scripts/dev-certs DESTINATION ${OSTRANY_INSTALL_PROGRAMS} RENAME ostrany-certs COMPONENT programs)
# The postinst's own tool: it lays out the data folder without following what the services' user made.
install(PROGRAMS packaging/debian/ostrany-configure DESTINATION ${OSTRANY_INSTALL_PROGRAMS}/libexec COMPONENT programs)
install(FILES ${_res}/bin/categories_yes.txt DESTINATION ${OSTRANY_INSTALL_PROGRAMS} COMPONENT programs)
install(DIRECTORY docs/ DESTINATION ${OSTRANY_INSTALL_PROGRAMS}/docs COMPONENT programs)
# Keys are made on the machine that uses them (ostrany-certs), never shipped: a developer's own
# certificates in the tree stay out.
install(DIRECTORY ${_res}/etc/ DESTINATION ${OSTRANY_INSTALL_DEFAULTS}/etc COMPONENT programs
        PATTERN "*.pem" EXCLUDE PATTERN "*.temp" EXCLUDE)
install(DIRECTORY ${_res}/var/spool DESTINATION ${OSTRANY_INSTALL_DEFAULTS}/var COMPONENT programs)
install(DIRECTORY packaging/systemd/ DESTINATION ${OSTRANY_INSTALL_UNITS} COMPONENT programs)
install(FILES packaging/polkit/50-ostrany.rules DESTINATION /usr/share/polkit-1/rules.d COMPONENT programs)

install(CODE "set(OSTRANY_SEED_DEFAULTS \"${OSTRANY_INSTALL_DEFAULTS}\")
set(OSTRANY_SEED_DATA \"${OSTRANY_INSTALL_DATA}\")" COMPONENT settings)
install(SCRIPT packaging/seed.cmake COMPONENT settings)

if(NOT OSTRANY_FUZZ_ENGINE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ostrany)
  set(CPACK_PACKAGE_VENDOR "Mervoss")
  set(CPACK_PACKAGE_CONTACT "Ostrany maintainers <ostrany@mervoss.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web-filtering gateway: an explicit HTTP/HTTPS filtering proxy and its services")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl, python3")
  # mirrord and the timers reload or restart the proxy through systemctl as the services' user.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};programs;/")
  set(CPACK_SET_DESTDIR ON)
  # Every path is absolute; the prefix, which CPack makes as a folder of its own (by default
  # /usr/local), is the programs' folder, so the package holds nothing under /usr/local.
  set(CPACK_INSTALL_PREFIX ${OSTRANY_INSTALL_PROGRAMS})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${OSTRANY_INSTALL_PROGRAMS})
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
