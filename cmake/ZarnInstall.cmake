# Installation: the libraries with their public headers, zarnc, and a CMake package so that another
# project can `find_package(zarn 0.1 CONFIG REQUIRED)` and link `zarn::compiler`.
include(CMakePackageConfigHelpers)

set(zarn_installed_libraries zarn_platform zarn_exchange zarn_compiler zarn_verify zarn_simulate zarn_report)
foreach(library IN LISTS zarn_installed_libraries)
  string(REPLACE "zarn_" "" export_name "${library}")
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${export_name})
  add_library(zarn::${export_name} ALIAS ${library})
endforeach()

install(TARGETS ${zarn_installed_libraries} EXPORT zarnTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(folder platform exchange compiler verify simulate report)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(TARGETS zarnc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zarnConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zarnConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
# 0.x releases are compatible within their minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnConfig.cmake ${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
