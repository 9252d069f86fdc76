# Installation: headers, the libraries, pkg-config files and a CMake package.
# The libraries go to the "runtime" component, everything for building
# against them to "development" (see CorvidaPackaging.cmake for the packages).
include(CMakePackageConfigHelpers)

install(TARGETS CorvidaLib corvida_config_parser corvida_bringup corvida_image corvida_group corvida_record EXPORT CorvidaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/corvida DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT CorvidaTargets NAMESPACE Corvida:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida
  COMPONENT development)

configure_package_config_file(cmake/CorvidaConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/CorvidaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvida COMPONENT development)

# The .pc files name their prefix relative to their own folder, so that an
# install into a prefix chosen after configuring (cmake --install --prefix)
# still points at its own headers and libraries.
set(CORVIDA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(CORVIDA_RELOCATABLE AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH corvida_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" corvida_pc_to_prefix "${corvida_pc_to_prefix}")
  set(CORVIDA_PC_PREFIX "\${pcfiledir}/${corvida_pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(CORVIDA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(CORVIDA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc corvida corvida_config_parser corvida_bringup corvida_image corvida_group corvida_record)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()
