# Installation of the settings client: headers, library (static, or shared
# with its soname and development links), pkg-config
# file and a CMake package exporting SettingsClient::settings_client. The
# shared library's soname file is in the install component Runtime, all the
# rest in Development.
include(CMakePackageConfigHelpers)

install(TARGETS settings_client EXPORT SettingsClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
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

# The pkg-config file names the prefix it is installed under (that of
# `cmake --install --prefix` when given), not where it is staged (DESTDIR),
# as pkg-config with PKG_CONFIG_SYSROOT_DIR expects.
install(CODE "
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/settings-client.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/settings-client.pc)
" COMPONENT Development)
