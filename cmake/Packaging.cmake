# Install rules for both executables, their manual pages, the completion scripts and the
# service's unit, and the two Debian packages CPack builds from them (scripts/package).
# Components: "tamrix" (the client) and "service" (tamrix-service).

# Completion scripts, written by the built tamrix itself so that they never drift from the
# command tree.
set(TAMRIX_COMPLETION_DIR ${PROJECT_BINARY_DIR}/completion)
set(completion_outputs)
foreach(pair "bash;tamrix" "zsh;_tamrix" "fish;tamrix.fish")
  list(GET pair 0 shell)
  list(GET pair 1 file)
  add_custom_command(OUTPUT ${TAMRIX_COMPLETION_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMRIX_COMPLETION_DIR}
    COMMAND sh -c "\"$1\" completion ${shell} > \"$2\"" sh $<TARGET_FILE:tamrix>
            ${TAMRIX_COMPLETION_DIR}/${file}
    DEPENDS tamrix
    COMMENT "Writing the ${shell} completion script" VERBATIM)
  list(APPEND completion_outputs ${TAMRIX_COMPLETION_DIR}/${file})
endforeach()
add_custom_target(completions ALL DEPENDS ${completion_outputs})

# Manual pages and changelogs go in gzip-compressed, as Debian policy wants them; -n keeps
# the archive free of time stamps.
find_program(GZIP gzip REQUIRED)
set(TAMRIX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(compressed)
function(tamrix_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMRIX_MAN_DIR}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${GZIP} ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(compressed ${compressed} ${output} PARENT_SCOPE)
endfunction()
tamrix_gzip(${PROJECT_SOURCE_DIR}/man/tamrix.1 ${TAMRIX_MAN_DIR}/tamrix.1.gz)
tamrix_gzip(${PROJECT_SOURCE_DIR}/man/tamrix-service.8 ${TAMRIX_MAN_DIR}/tamrix-service.8.gz)
tamrix_gzip(${PROJECT_SOURCE_DIR}/man/tamrix-service.toml.5
            ${TAMRIX_MAN_DIR}/tamrix-service.toml.5.gz)
tamrix_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${TAMRIX_MAN_DIR}/changelog.Debian.gz)
add_custom_target(manpages ALL DEPENDS ${compressed})

# The unit, with the installed path of the executable.
if(NOT TAMRIX_SYSTEMD_UNIT_DIR)
  # Debian 12 keeps packaged units under /lib; pkg-config says where on other systems.
  pkg_get_variable(TAMRIX_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
  if(NOT TAMRIX_SYSTEMD_UNIT_DIR)
    set(TAMRIX_SYSTEMD_UNIT_DIR /lib/systemd/system)
  endif()
endif()
if(NOT TAMRIX_SYSUSERS_DIR)
  pkg_get_variable(TAMRIX_SYSUSERS_DIR systemd sysusersdir)
  if(NOT TAMRIX_SYSUSERS_DIR)
    set(TAMRIX_SYSUSERS_DIR /usr/lib/sysusers.d)
  endif()
endif()

install(TARGETS tamrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tamrix)
install(FILES ${TAMRIX_MAN_DIR}/tamrix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tamrix)
install(FILES ${TAMRIX_COMPLETION_DIR}/tamrix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tamrix)
install(FILES ${TAMRIX_COMPLETION_DIR}/_tamrix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tamrix)
install(FILES ${TAMRIX_COMPLETION_DIR}/tamrix.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tamrix)

install(TARGETS tamrix-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(FILES ${TAMRIX_MAN_DIR}/tamrix-service.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT service)
install(FILES ${TAMRIX_MAN_DIR}/tamrix-service.toml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
        COMPONENT service)
# The unit names the executable by the prefix of the install that is running (CPack's /usr, or
# that of cmake --install), so it is written at install time, just before it is copied.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tamrix-service.service\"
                 \"${PROJECT_BINARY_DIR}/packaging/tamrix-service.service\" @ONLY)"
  COMPONENT service)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tamrix-service.service
        DESTINATION ${TAMRIX_SYSTEMD_UNIT_DIR} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tamrix-service.sysusers
        DESTINATION ${TAMRIX_SYSUSERS_DIR} RENAME tamrix-service.conf COMPONENT service)
# The unit serves /etc/tamrix-service/bundles/ wherever the executable went. It is root's here;
# postinst gives it the group that the sysusers.d file makes.
install(DIRECTORY DESTINATION /etc/tamrix-service COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.toml DESTINATION /etc/tamrix-service
        COMPONENT service)
install(DIRECTORY DESTINATION /etc/tamrix-service/bundles
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        COMPONENT service)

# Socket activation is the administrator's choice: the socket unit ships as an example only.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tamrix-service.socket
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tamrix-service/examples COMPONENT service)

foreach(pair "tamrix;tamrix" "service;tamrix-service")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${TAMRIX_MAN_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tamrix maintainers <maintainers@tamrix.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tamrix service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TAMRIX_PACKAGE_NAME tamrix)
set(CPACK_DEBIAN_TAMRIX_PACKAGE_SECTION utils)
# libcurl is opened with dlopen on the first request, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TAMRIX_PACKAGE_DEPENDS "libcurl4 (>= 7.88.0)")
set(CPACK_DEBIAN_TAMRIX_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_COMPONENT_TAMRIX_DESCRIPTION
    "deliver environment variables to a shell after a person approves\n\
tamrix get makes a key pair for one run, opens a request at an approval\n\
service, shows a QR code and a link, and waits. A person approves in a\n\
browser; the service seals the variables to the run's public key, and\n\
tamrix prints them as sh, fish or .env lines, or writes a .env file.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tamrix-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION admin)
# What runs systemd-sysusers in postinst, as dh_installsysusers would depend on it.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# The maintainer scripts, and the conffiles: the files the package ships under /etc (the
# configuration; the bundles directory holds the administrator's files, not the package's).
# CPack names each control file after its file, hence the copies.
set(control ${PROJECT_BINARY_DIR}/packaging/tamrix-service-control)
set(TAMRIX_SERVICE_CONTROL_EXTRA)
foreach(file postinst prerm postrm conffiles)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/tamrix-service.${file} ${control}/${file}
                 COPYONLY)
  list(APPEND TAMRIX_SERVICE_CONTROL_EXTRA ${control}/${file})
endforeach()
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA "${TAMRIX_SERVICE_CONTROL_EXTRA}")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "approval service for tamrix\n\
tamrix-service serves bundles of environment variables to tamrix get.\n\
A person approves each request in a browser; the service then seals the\n\
variables to the terminal's one-run key and delivers them once. Includes\n\
a sandboxed systemd unit that serves the bundles in\n\
/etc/tamrix-service/bundles.")

include(CPack)
