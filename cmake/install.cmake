# Install rules: the two libraries, the headers a program includes (tamrix.hpp and what it
# includes, in include/tamrix), a CMake package (tamrix::tamrix, tamrix::softmetal) and a
# pkg-config file. The installed tree may be moved as a whole.
include(CMakePackageConfigHelpers)

set(TAMRIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tamrix CACHE STRING
  "Where the CMake package files are installed, relative to the prefix")

install(TARGETS tamrix softmetal EXPORT tamrixTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/lib/tamrix.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamrix)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/tamrix_bits DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamrix
  FILES_MATCHING PATTERN "*.hpp")
# The one header of the library's internals that the header layer includes.
install(FILES ${PROJECT_SOURCE_DIR}/lib/bits/debug.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamrix/bits)
# Soft Metal installs its own headers (softmetal/CMakeLists.txt).

install(EXPORT tamrixTargets NAMESPACE tamrix:: DESTINATION ${TAMRIX_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tamrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tamrixConfig.cmake INSTALL_DESTINATION ${TAMRIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tamrixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tamrixConfig.cmake ${PROJECT_BINARY_DIR}/tamrixConfigVersion.cmake
  DESTINATION ${TAMRIX_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the file's own place, so that the tree may move.
file(RELATIVE_PATH TAMRIX_PC_PREFIX_FROM_PCFILEDIR
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TAMRIX_PC_PREFIX_FROM_PCFILEDIR "${TAMRIX_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tamrix.pc.in ${PROJECT_BINARY_DIR}/tamrix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tamrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
