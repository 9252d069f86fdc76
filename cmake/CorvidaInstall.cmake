# Installation: headers, both libraries, pkg-config files and a CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS CorvidaLib corvida_config_parser EXPORT CorvidaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/corvida DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT CorvidaTargets NAMESPACE Corvida:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida)

configure_package_config_file(cmake/CorvidaConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida)

foreach(pc corvida corvida_config_parser)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
