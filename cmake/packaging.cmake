# Debian packages: `velto` (the app with zeph beside it, its desktop entry, icons and AppStream
# metainfo) and `velto-server` (the server with its systemd unit). `make package` builds both.
set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_dir})

# Manual pages and changelogs are shipped compressed, reproducibly.
function(velto_gzip_file in out)
  execute_process(COMMAND gzip -9n -c ${in} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Each package's own documentation folder: copyright and changelog.
function(velto_package_docs package component)
  set(PACKAGE ${package})
  configure_file(${pkg_src}/changelog.in ${pkg_dir}/doc-${package}/changelog @ONLY)
  velto_gzip_file(${pkg_dir}/doc-${package}/changelog ${pkg_dir}/doc-${package}/changelog.gz)
  install(FILES ${pkg_src}/copyright ${pkg_dir}/doc-${package}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()

# Strips what CPack's strip leaves in, as Debian's own packaging does: the compiler's notes.
function(velto_strip_notes component)
  foreach(file IN LISTS ARGN)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
  endforeach()
endfunction()

set(components "")
if(TARGET velto AND TARGET zeph)
  list(APPEND components velto)
  # The app finds zeph beside itself; the command on PATH is a link to it.
  install(TARGETS velto zeph RUNTIME DESTINATION lib/velto COMPONENT velto)
  velto_strip_notes(velto lib/velto/velto lib/velto/zeph)
  file(CREATE_LINK ../lib/velto/velto ${pkg_dir}/velto SYMBOLIC)
  install(FILES ${pkg_dir}/velto DESTINATION bin COMPONENT velto)

  # Desktop entry, icons and metainfo carry the application id as their name.
  configure_file(${pkg_src}/velto.desktop.in ${pkg_dir}/${VELTO_APP_ID}.desktop @ONLY)
  install(FILES ${pkg_dir}/${VELTO_APP_ID}.desktop DESTINATION share/applications COMPONENT velto)
  configure_file(${pkg_src}/velto.metainfo.xml.in ${pkg_dir}/${VELTO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${pkg_dir}/${VELTO_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT velto)
  foreach(size 16 24 32 48 64 128 256 512)
    install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/hicolor/${size}x${size}/apps/velto.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${VELTO_APP_ID}.png COMPONENT velto)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/velto.svg
          DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELTO_APP_ID}.svg COMPONENT velto)

  configure_file(${pkg_src}/velto.1 ${pkg_dir}/velto.1 @ONLY)
  velto_gzip_file(${pkg_dir}/velto.1 ${pkg_dir}/velto.1.gz)
  install(FILES ${pkg_dir}/velto.1.gz DESTINATION share/man/man1 COMPONENT velto)
  velto_package_docs(velto velto)
endif()

if(TARGET velto-server)
  list(APPEND components velto-server)
  install(TARGETS velto-server RUNTIME DESTINATION bin COMPONENT velto-server)
  velto_strip_notes(velto-server bin/velto-server)
  install(FILES ${pkg_src}/velto-server.service DESTINATION lib/systemd/system COMPONENT velto-server)
  install(FILES ${pkg_src}/velto-server.sysusers DESTINATION lib/sysusers.d RENAME velto-server.conf
          COMPONENT velto-server)
  configure_file(${pkg_src}/velto-server.1 ${pkg_dir}/velto-server.1 @ONLY)
  velto_gzip_file(${pkg_dir}/velto-server.1 ${pkg_dir}/velto-server.1.gz)
  install(FILES ${pkg_dir}/velto-server.1.gz DESTINATION share/man/man1 COMPONENT velto-server)
  velto_package_docs(velto-server velto-server)
  foreach(script postinst prerm postrm)
    configure_file(${pkg_src}/velto-server.${script} ${pkg_dir}/velto-server-control/${script} COPYONLY)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
# The descriptions hold quotes and semicolons that must reach the control file as written.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "The VELTO team <team@velto.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELTO_ACCOUNT_SITE})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VELTO_PACKAGE_NAME velto)
set(CPACK_DEBIAN_VELTO_PACKAGE_SECTION utils)
# The status icon, where the desktop shows one; loaded at run time, so the app runs without it.
set(CPACK_DEBIAN_VELTO_PACKAGE_RECOMMENDS "libayatana-appindicator3-1")
set(CPACK_COMPONENT_VELTO_DESCRIPTION "hand routine work to an AI agent on your own computer
VELTO shows one window with a chat. Switched on \"with me\", the agent works in
your workspace folder while you chat with it; switched on \"quietly\", it works
through the tasks your team hands out. The agent program zeph ships with it.")

set(CPACK_DEBIAN_VELTO-SERVER_PACKAGE_NAME velto-server)
set(CPACK_DEBIAN_VELTO-SERVER_PACKAGE_SECTION net)
# The service user is made by systemd-sysusers, which every one of these provides.
set(CPACK_DEBIAN_VELTO-SERVER_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_COMPONENT_VELTO-SERVER_DESCRIPTION "team server for VELTO
The server VELTO machines ask for work: it hands out each machine's tasks,
links machines to accounts, keeps their activity and serves the update feed.
It runs as a systemd service with its data in /var/lib/velto-server.")
set(CPACK_DEBIAN_VELTO-SERVER_PACKAGE_CONTROL_EXTRA
    "${pkg_dir}/velto-server-control/postinst;${pkg_dir}/velto-server-control/prerm;${pkg_dir}/velto-server-control/postrm")

include(CPack)
