# zorv_add_library(<name> EXPORT_NAME <n> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   A static, position-independent subsystem library, linked into the plug-ins
#   and the tests, installed and exported as Zorv::<n>.
# zorv_add_test(<name> SOURCES ... LIBS ... [CONCURRENT])
#   A GoogleTest program registered with ctest. In the ThreadSanitizer build only
#   the CONCURRENT ones are built.
set(ZORV_EXPORTED_LIBS "" CACHE INTERNAL "")

function(zorv_add_library name)
  cmake_parse_arguments(A "" "EXPORT_NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ZORV_SANITIZE STREQUAL "thread")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/zorv>)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_EXPORT_NAME)
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${A_EXPORT_NAME})
    add_library(Zorv::${A_EXPORT_NAME} ALIAS ${name})
    set(ZORV_EXPORTED_LIBS ${ZORV_EXPORTED_LIBS} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# zorv_plugin_exports(<target>)
#   Exports only the class-library manifest functions from a shared library
#   (linker version script cmake/PluginExports.map): hidden visibility alone
#   still lets template and type-information symbols of the linked libraries
#   through.
set(ZORV_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/PluginExports.map CACHE INTERNAL "")
function(zorv_plugin_exports target)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${ZORV_PLUGIN_EXPORTS_MAP}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZORV_PLUGIN_EXPORTS_MAP})
endfunction()

# zorv_add_plugin(<name> SOURCES ... LIBS ...)
#   A task plug-in: a MODULE library whose only exported symbols are the class
#   library manifest functions, with no undefined symbols left to the host.
function(zorv_add_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(ZORV_SANITIZE STREQUAL "thread")
    add_library(${name} MODULE EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_library(${name} MODULE ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ZORV_SANITIZE STREQUAL "")
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  zorv_plugin_exports(${name})
endfunction()

function(zorv_add_test name)
  cmake_parse_arguments(A "CONCURRENT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  if(ZORV_SANITIZE STREQUAL "thread" AND NOT A_CONCURRENT)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zorv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ZORV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
