# Installation into the web server's installation tree, and the Debian package.
#
# The agent finds everything relative to its own directory, so the install
# prefix is the web server's installation directory: bin/qvslave, etc/*.sql
# and an example etc/qvslave.json land in its bin/ and etc/.

set(QV_WEB_SERVER_DIR "/opt/torvel" CACHE PATH
    "The web server's installation directory: the default install prefix and the package's location")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${QV_WEB_SERVER_DIR}" CACHE PATH "Install prefix" FORCE)
endif()
set(QV_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the package puts the systemd unit")

install(TARGETS qvslave RUNTIME DESTINATION bin COMPONENT agent)
install(FILES etc/install.sql etc/update.sql DESTINATION etc COMPONENT agent)
# The configuration may hold the admin password: owner-only, and an existing
# one is never replaced by the example.
install(CODE "
  set(qv_config \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/qvslave.json\")
  if(EXISTS \"\${qv_config}\")
    message(STATUS \"Kept: \${qv_config}\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/etc/qvslave.json\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/etc\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()" COMPONENT agent)

# The unit names the installation directory of the package. Its destination
# is absolute, so a plain `cmake --install` leaves it out (it would write
# outside the prefix); the package and `--component service` install it.
set(QV_HOME "${QV_WEB_SERVER_DIR}")
configure_file(packaging/qvslave.service.in packaging/qvslave.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qvslave.service DESTINATION ${QV_SYSTEMD_UNIT_DIR}
        COMPONENT service EXCLUDE_FROM_ALL)

file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/version.h qv_version_line REGEX "kAgentVersion\\[\\] = \"")
string(REGEX MATCH "[0-9][0-9.]*" qv_version "${qv_version_line}")

# dpkg keeps an operator's edited configuration across upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${QV_WEB_SERVER_DIR}/etc/qvslave.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvslave)
set(CPACK_PACKAGE_VERSION ${qv_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CDN edge node agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps the node's connection to the master, applies its configuration commands to the web\n\
server's database and files, answers its remote calls, ships logs and serves a loopback endpoint.")
set(CPACK_PACKAGE_CONTACT "qvslave maintainers <qvslave@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QV_WEB_SERVER_DIR})
# Absolute destinations (the unit) go into the package's tree, not the host's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${QV_WEB_SERVER_DIR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL agent service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Without them the agent only reports failed firewall commands and a shorter
# user list in its metrics.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iptables, ipset, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
