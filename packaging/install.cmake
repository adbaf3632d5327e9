# Installation into the web server's installation tree, and the Debian package.
#
# The agent finds everything relative to its own directory, so the install
# prefix is the web server's installation directory: bin/qvslave, etc/*.sql
# and an example etc/qvslave.json land in its bin/ and etc/, beside the empty
# ext/, var/ and cdn_home/ it writes to. The package keeps the configuration
# in /etc/qvslave (etc/qvslave.json links to it) and adds its documentation.

set(QV_WEB_SERVER_DIR "/opt/torvel" CACHE PATH
    "The web server's installation directory: the default install prefix and the package's location")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "${QV_WEB_SERVER_DIR}" CACHE PATH "Install prefix" FORCE)
endif()
set(QV_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the package puts the systemd unit")
set(QV_PACKAGE_MAINTAINER "qvslave maintainers <qvslave@cdn.example>" CACHE STRING
    "The package's Maintainer field and the signature of its changelog")
# The agent makes its files owner-only; the directories are as it would make them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS qvslave RUNTIME DESTINATION bin COMPONENT agent)
install(FILES etc/install.sql etc/update.sql DESTINATION etc COMPONENT agent)
foreach(dir ext var cdn_home)
  install(DIRECTORY DESTINATION ${dir} COMPONENT agent)
endforeach()
# The configuration may hold the admin password: owner-only, and an existing
# one is never replaced by the example. The package has its own (below).
install(CODE "
  set(qv_config \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/qvslave.json\")
  if(EXISTS \"\${qv_config}\")
    message(STATUS \"Kept: \${qv_config}\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/etc/qvslave.json\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/etc\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()" COMPONENT config)

# The unit names the installation directory of the package. Its destination
# is absolute, so a plain `cmake --install` leaves it out (it would write
# outside the prefix); the package and `--component service` install it.
set(QV_HOME "${QV_WEB_SERVER_DIR}")
configure_file(packaging/qvslave.service.in packaging/qvslave.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qvslave.service DESTINATION ${QV_SYSTEMD_UNIT_DIR}
        COMPONENT service EXCLUDE_FROM_ALL)

file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/version.h qv_version_line REGEX "kAgentVersion\\[\\] = \"")
string(REGEX MATCH "[0-9][0-9.]*" qv_version "${qv_version_line}")

# The changelog's newest entry names the package's version: the agent's and
# the package's own revision.
set(qv_changelog ${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in)
file(STRINGS ${qv_changelog} qv_changelog_top LIMIT_COUNT 1)
if(NOT qv_changelog_top MATCHES "^qvslave \\(${qv_version}-([0-9]+)\\) ")
  message(FATAL_ERROR "${qv_changelog}: the newest entry is not of version ${qv_version}: ${qv_changelog_top}")
endif()
set(qv_package_revision ${CMAKE_MATCH_1})

# The package's files outside the installation tree. dpkg keeps an
# operator's edited configuration across upgrades only under /etc, so the
# tree's etc/qvslave.json is a link to the conffile.
set(qv_doc_dir /usr/share/doc/qvslave)
set(qv_etc_config /etc/qvslave/qvslave.json)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${qv_etc_config}\n")
configure_file(${qv_changelog} ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
# -n: no name or time stamp in the header, so the same text compresses to the same bytes.
execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set(qv_doc_files
    ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/prometheus/qvslave-rules.yml)
install(FILES ${qv_doc_files} DESTINATION ${qv_doc_dir} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME qvslave COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES etc/qvslave.json DESTINATION /etc/qvslave PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "
  set(qv_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/qvslave.json\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc\")
  file(CREATE_LINK ${qv_etc_config} \"\${qv_link}\" SYMBOLIC)" COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvslave)
set(CPACK_PACKAGE_VERSION ${qv_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${qv_package_revision})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CDN edge node agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps the node's connection to the master, applies its configuration\n\
commands to the web server's database and files, answers its remote calls,\n\
ships logs and serves a loopback endpoint.")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QV_WEB_SERVER_DIR})
# Absolute destinations (the unit) go into the package's tree, not the host's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${QV_WEB_SERVER_DIR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL agent service debian)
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
