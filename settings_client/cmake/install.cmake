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

# Install directories from GNUInstallDirs' full forms, so that absolute ones
# (CMAKE_INSTALL_LIBDIR=/usr/lib64) are right too: inside the prefix they
# are used relative to it, which keeps the CMake package relocatable (a
# staged copy finds its own files); outside it, as they are.
foreach(dir LIBDIR INCLUDEDIR)
  set(full ${CMAKE_INSTALL_FULL_${dir}})
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
  string(SUBSTRING "${full}/" 0 ${prefix_length} head)
  if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/")
    file(RELATIVE_PATH settings_client_${dir} ${CMAKE_INSTALL_PREFIX} ${full})
    set(pc_${dir} "\${prefix}/${settings_client_${dir}}")
  else()
    set(settings_client_${dir} ${full})
    set(pc_${dir} ${full})
  endif()
endforeach()
target_include_directories(settings_client PUBLIC
  $<INSTALL_INTERFACE:${settings_client_INCLUDEDIR}>)

install(TARGETS settings_client EXPORT SettingsClientTargets
  ARCHIVE DESTINATION ${settings_client_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${settings_client_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  PUBLIC_HEADER DESTINATION ${settings_client_INCLUDEDIR}/settings_client COMPONENT Development)
install(EXPORT SettingsClientTargets
  NAMESPACE SettingsClient::
  DESTINATION ${settings_client_LIBDIR}/cmake/SettingsClient
  COMPONENT Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SettingsClientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfig.cmake
  INSTALL_DESTINATION ${settings_client_LIBDIR}/cmake/SettingsClient)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SettingsClientConfigVersion.cmake
  DESTINATION ${settings_client_LIBDIR}/cmake/SettingsClient
  COMPONENT Development)

# The pkg-config file names the installation prefix given at configure time
# (CMAKE_INSTALL_PREFIX), not where a build system stages it (DESTDIR): with
# PKG_CONFIG_SYSROOT_DIR set to the staging directory pkg-config finds the
# staged files. Directories inside the prefix are written relative to
# ${prefix}.
configure_file(${PROJECT_SOURCE_DIR}/cmake/settings-client.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc
  DESTINATION ${settings_client_LIBDIR}/pkgconfig
  COMPONENT Development)
