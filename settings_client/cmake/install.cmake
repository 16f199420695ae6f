# Installation of the settings client, in two install components:
#   Runtime      libsettings_client.so.X.Y.Z and its soname link .so.X (what
#                a device's root file system needs; nothing for a static
#                library);
#   Development  the headers, the .so development link, the static library,
#                the pkg-config file and the CMake package exporting
#                SettingsClient::settings_client.
# `cmake --install --component Runtime` (or Development) installs one of
# them; a plain `cmake --install` installs both with the daemon. Every file
# is made at configure or build time: installation only copies, and writes
# nothing into the build tree (an installer may not be allowed to).
include(CMakePackageConfigHelpers)

install(TARGETS settings_client EXPORT SettingsClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/settings_client COMPONENT Development)
install(EXPORT SettingsClientTargets
  NAMESPACE SettingsClient::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SettingsClient
  COMPONENT Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SettingsClientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SettingsClient)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SettingsClient
  COMPONENT Development)

# The pkg-config file names the installation prefix given at configure time
# (CMAKE_INSTALL_PREFIX), not where a build system stages it (DESTDIR): with
# PKG_CONFIG_SYSROOT_DIR set to the staging directory pkg-config finds the
# staged files. Library and include directories come from GNUInstallDirs'
# full forms, so absolute ones (CMAKE_INSTALL_LIBDIR=/usr/lib64) are right
# too; those inside the prefix are written relative to ${prefix}.
foreach(dir LIBDIR INCLUDEDIR)
  set(pc_${dir} ${CMAKE_INSTALL_FULL_${dir}})
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
  string(SUBSTRING "${pc_${dir}}/" 0 ${prefix_length} head)
  if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/")
    string(SUBSTRING "${pc_${dir}}" ${prefix_length} -1 tail)
    set(pc_${dir} "\${prefix}/${tail}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/settings-client.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
