# Debian packages of the program (brelvo) and of the cloud server (brelvo-cloud), made by CPack
# from the install rules and the binaries already built:
#   cmake --build build --target packages      (writes build/packages/*.deb)

# What Debian asks of every package besides the program: copyright, changelog, manual pages.
set(brelvo_pkg_dir ${PROJECT_SOURCE_DIR}/cmake/packaging)
set(brelvo_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(CPACK_PACKAGE_CONTACT "Brelvo maintainers <maintainers@brelvo.org>")
set(brelvo_pkg_docs)
foreach(pkg brelvo brelvo-cloud)
  set(PACKAGE ${pkg})
  set(MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  # The release day, not the day of the build: the package is the same whenever it is made.
  execute_process(COMMAND date -u -R -d "${BRELVO_RELEASE_DATE}" OUTPUT_VARIABLE DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
  configure_file(${brelvo_pkg_dir}/changelog.in ${brelvo_pkg_out}/${pkg}/changelog @ONLY)
  set(gz ${brelvo_pkg_out}/${pkg}/changelog.gz ${brelvo_pkg_out}/${pkg}/${pkg}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nc ${brelvo_pkg_out}/${pkg}/changelog > ${brelvo_pkg_out}/${pkg}/changelog.gz
    COMMAND gzip -9nc ${brelvo_pkg_dir}/${pkg}.1 > ${brelvo_pkg_out}/${pkg}/${pkg}.1.gz
    DEPENDS ${brelvo_pkg_out}/${pkg}/changelog ${brelvo_pkg_dir}/${pkg}.1
    COMMENT "Package documents of ${pkg}")
  list(APPEND brelvo_pkg_docs ${gz})
  install(FILES ${brelvo_pkg_dir}/copyright ${brelvo_pkg_out}/${pkg}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
  install(FILES ${brelvo_pkg_out}/${pkg}/${pkg}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${pkg})
endforeach()
add_custom_target(brelvo_package_docs ALL DEPENDS ${brelvo_pkg_docs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelvo)
set(CPACK_PACKAGE_VENDOR "The Brelvo developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that paths written at install time (the unit's) name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL brelvo brelvo-cloud)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

set(CPACK_DEBIAN_BRELVO_PACKAGE_NAME brelvo)
# xdg-open and xdg-mime: the browser sign-in and the brelvo:// links; the xcb platform plugin.
set(CPACK_DEBIAN_BRELVO_PACKAGE_DEPENDS "xdg-utils, qt6-qpa-plugins")
set(CPACK_DEBIAN_BRELVO_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_COMPONENT_BRELVO_DESCRIPTION "tray application that sends short pings to friends
Brelvo lives in the desktop's tray and sends friends one-line pings, normal,
urgent or silent, optionally with a visual effect; on the friend's computer
every screen flashes with the message.")

set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_NAME brelvo-cloud)
set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_SUGGESTS "postgresql-15")
set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_CONTROL_EXTRA
  ${brelvo_pkg_dir}/brelvo-cloud/postinst ${brelvo_pkg_dir}/brelvo-cloud/prerm ${brelvo_pkg_dir}/brelvo-cloud/postrm)
set(CPACK_DEBIAN_BRELVO-CLOUD_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_COMPONENT_BRELVO-CLOUD_DESCRIPTION "cloud server for Brelvo
brelvo-cloud keeps the documents, accounts and sessions of Brelvo users in
PostgreSQL and serves the clients over WebSocket and TLS. Several servers on
one database share the load.")
include(CPack)

add_custom_target(packages
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake -B ${PROJECT_BINARY_DIR}/packages
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Debian packages in ${PROJECT_BINARY_DIR}/packages" VERBATIM)
add_dependencies(packages brelvo brelvo-cloud brelvo_appicon brelvo_package_docs)
