# Installation and the Debian package (cpack -G DEB in a build folder):
# the gateway, its systemd unit, a sample config.json, the production
# logger configuration, the service's environment file, the alert rules and
# the Grafana dashboard, the README and docs/.
include(GNUInstallDirs)
install(TARGETS quenfall-gateway RUNTIME DESTINATION bin)
install(FILES packaging/quenfall-gateway.service DESTINATION lib/systemd/system)
install(FILES packaging/config.json packaging/logger.json DESTINATION /etc/quenfall-gateway)
# It may hold credentials: the service's group reads it (postinst sets the group).
install(FILES packaging/default DESTINATION /etc/default RENAME quenfall-gateway
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES deploy/kubernetes/monitoring/quenfall-gateway-alerts.yml deploy/kubernetes/monitoring/quenfall-gateway-dashboard.json
        DESTINATION share/quenfall-gateway/monitoring)
install(FILES README.md packaging/config.json DESTINATION share/doc/quenfall-gateway)
install(DIRECTORY docs/ DESTINATION share/doc/quenfall-gateway/docs FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME quenfall-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quenfall-gateway maintainers <gateway@quenfall.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket gateway relaying members' JSON-RPC calls to the central API, with Redis push")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The files under /etc are the operator's once installed.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles"
     "/etc/quenfall-gateway/config.json\n/etc/quenfall-gateway/logger.json\n/etc/default/quenfall-gateway\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm;${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
