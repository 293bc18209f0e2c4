# The Debian package, made by scripts/package.sh: it builds the two targets
# installed here, then runs cpack. Dependencies come from dpkg-shlibdeps on
# the installed binary.
#
# Packaging must not wait for every test and benchmark of the build folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(QV_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS quorvane-proxy RUNTIME DESTINATION bin)
install(FILES ${QV_PACKAGING_DIR}/quorvane-proxy.service DESTINATION /lib/systemd/system)
install(FILES ${QV_PACKAGING_DIR}/quorvane-proxy.default DESTINATION /etc/default RENAME quorvane-proxy)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quorvane-proxy)

# man(1) reads gzip'd pages; -n keeps the archive free of the build's time.
set(QV_MAN_GZ ${PROJECT_BINARY_DIR}/quorvane-proxy.1.gz)
add_custom_command(OUTPUT ${QV_MAN_GZ}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/quorvane-proxy.1 > ${QV_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quorvane-proxy.1 VERBATIM)
add_custom_target(man_page ALL DEPENDS ${QV_MAN_GZ})
install(FILES ${QV_MAN_GZ} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quorvane proxy team <proxy@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay proxy between monitoring daemons and the Quorvane ingest backend")
set(CPACK_PACKAGE_DESCRIPTION
  "Daemons beside PHP servers send it their per-minute measurements, traces, crash reports and
configuration requests over HTTPS; it merges measurements per application and environment,
submits one combined upload a minute to the backend and relays everything else.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds: the post-install script creates the user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${QV_PACKAGING_DIR}/postinst ${QV_PACKAGING_DIR}/prerm ${QV_PACKAGING_DIR}/postrm ${QV_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
