# cmake --install: headers keep their folders under include/zorv, the subsystem
# libraries are exported as Zorv::<subsystem> through find_package(Zorv).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT ZORV_SANITIZE STREQUAL "thread")
  foreach(dir platform framework foundation controller simulation control_task io_tools programs
              pendant services logging_task viskel_task)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION include/zorv/${dir}
              FILES_MATCHING PATTERN "*.h" PATTERN "tests" EXCLUDE PATTERN "testing" EXCLUDE)
    endif()
  endforeach()

  install(TARGETS ${ZORV_EXPORTED_LIBS} EXPORT ZorvTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/zorv-objects
          INCLUDES DESTINATION include/zorv)
  install(EXPORT ZorvTargets NAMESPACE Zorv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorv)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZorvConfig.cmake.in
    ${CMAKE_BINARY_DIR}/ZorvConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorv)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZorvConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/ZorvConfig.cmake ${CMAKE_BINARY_DIR}/ZorvConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorv)
endif()
