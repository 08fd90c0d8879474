# zorv_add_library(<name> EXPORT_NAME <n> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   A static, position-independent subsystem library, linked into the plug-ins
#   and the tests, installed and exported as Zorv::<n>.
# zorv_add_test(<name> SOURCES ... LIBS ... [CONCURRENT] [TIMEOUT s] [SHARDS n])
#   A GoogleTest program registered with ctest. In the ThreadSanitizer build only
#   the CONCURRENT ones are built. SHARDS: registered as n entries that run
#   side by side, each a share of the program's tests.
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

# zorv_add_backend(<name> EXPORT_NAME <n> SOURCES ... LIBS ...)
#   The back-end of a link-time seam of platform/ (the port I/O's
#   defaultPortIO): an object library, which no library links; the
#   executables and plug-ins at the top link the one they choose. Its objects
#   are on their link lines whatever the order of the archives (an archive
#   ahead of the one that calls into it would be passed over by the linker).
#   Installed and exported as Zorv::<n>.
function(zorv_add_backend name)
  cmake_parse_arguments(A "" "EXPORT_NAME" "SOURCES;LIBS" ${ARGN})
  if(ZORV_SANITIZE STREQUAL "thread")
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_library(${name} OBJECT ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/zorv>)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${A_EXPORT_NAME})
  add_library(Zorv::${A_EXPORT_NAME} ALIAS ${name})
  set(ZORV_EXPORTED_LIBS ${ZORV_EXPORTED_LIBS} ${name} CACHE INTERNAL "")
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
  cmake_parse_arguments(A "CONCURRENT" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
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
  # SHARDS n: the program's tests run as n ctest entries side by side, each
  # a share of them (GoogleTest's sharding), for a program whose tests are
  # long in the sanitizer trees.
  set(entries ${name})
  if(A_SHARDS)
    set(entries)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(k RANGE ${last})
      add_test(NAME ${name}_${k} COMMAND ${name})
      set_tests_properties(${name}_${k} PROPERTIES ENVIRONMENT
        "ZORV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${k}")
      list(APPEND entries ${name}_${k})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZORV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
  foreach(entry ${entries})
    # The time limit stands for the cost too: ctest starts the entries of the
    # highest cost first, so that in a clean clone (no times of an earlier
    # run) the long programs do not start last and hold the run up alone.
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
    if(A_LABELS)
      set_tests_properties(${entry} PROPERTIES LABELS "${A_LABELS}")
    endif()
  endforeach()
endfunction()

# zorv_add_test_support(<name> SOURCES ... LIBS ... [INCLUDES ...])
#   Support code shared by several test programs (fixtures, rigs, clients),
#   compiled once into a static library the programs link, with its own
#   folder on their include path.
function(zorv_add_test_support name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} zorv_testsupport GTest::gtest GTest::gmock)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDES})
endfunction()

# zorv_add_fuzz_target(<name> SOURCES ... [SOURCES_OF <library> ...] [HEADERS ...]
#                       [LIBS ...] [LINK ...] [ENVIRONMENT ...] ARGS ...)
#   A libFuzzer target of a parser of outside input, run briefly by ctest with
#   ARGS. The fuzzer runtime ships with clang: a clang build compiles it as an
#   ordinary target; a gcc build compiles it with clang++ from the machine when
#   that compiler and its fuzzer runtime are there (otherwise nothing is added;
#   the seeded mutation test of the parser runs in every build). SOURCES (the
#   fuzz entry and files of the target's own folder) and the sources of the
#   SOURCES_OF libraries of this build are compiled into the target so the
#   fuzzer sees their coverage; the code of another folder comes in through
#   its library, never by naming its files. LIBS are libraries linked as they
#   are: imported targets, this build's archives and the objects of its
#   object libraries (a seam's back-end, zorv_add_backend); their headers and
#   files are used directly by the clang++ build, the archives link as one
#   group, and code that gcc instrumented for AddressSanitizer runs under
#   clang's runtime; what a SOURCES_OF library links itself goes there too. HEADERS
#   (or DEPENDS) are extra dependencies of that build (the headers a source
#   includes are tracked through its dependency file); LINK are further link
#   items of the clang++ build (system libraries without a file target);
#   ENVIRONMENT is set for the test run. The run goes through
#   RunWithPrefix.sh, which gives it a shared-object prefix of its own (its
#   ZORV_SHM_PREFIX inside the test run's) and removes what it leaves there.
#   ZORV_FUZZ_TARGETS=OFF leaves them out (a second optimised tree of the test
#   command: the targets are built the same way in every tree).
option(ZORV_FUZZ_TARGETS "Build the libFuzzer targets where clang's fuzzer runtime is present" ON)
set(ZORV_RUN_WITH_PREFIX ${CMAKE_CURRENT_LIST_DIR}/RunWithPrefix.sh CACHE INTERNAL "")
function(zorv_add_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;SOURCES_OF;HEADERS;DEPENDS;LIBS;LINK;ENVIRONMENT;ARGS" ${ARGN})
  list(APPEND A_HEADERS ${A_DEPENDS})
  if(NOT ZORV_BUILD_TESTS OR NOT ZORV_FUZZ_TARGETS OR ZORV_SANITIZE STREQUAL "thread")
    return()
  endif()
  # The compiled sources of each SOURCES_OF library (relative names are in its
  # folder).
  foreach(lib ${A_SOURCES_OF})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "zorv_add_fuzz_target(${name}): SOURCES_OF ${lib} is not a library of this build, "
                          "or its folder comes later in the tree")
    endif()
    get_target_property(lib_sources ${lib} SOURCES)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    foreach(src ${lib_sources})
      if(src MATCHES "\\.(cpp|cc|cxx)$")
        get_filename_component(src ${src} ABSOLUTE BASE_DIR ${lib_dir})
        list(APPEND A_SOURCES ${src})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES A_SOURCES)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    # A SOURCES_OF library's archive brings its usage requirements and its own
    # dependencies; its objects stay out, the sources above define their symbols.
    target_link_libraries(${name} PRIVATE ${A_SOURCES_OF} ${A_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name} COMMAND sh ${ZORV_RUN_WITH_PREFIX} $<TARGET_FILE:${name}> ${A_ARGS})
    if(A_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
    endif()
    return()
  endif()
  find_program(ZORV_CLANGXX NAMES clang++)
  if(ZORV_CLANGXX AND NOT DEFINED ZORV_CLANG_FUZZER_WORKS)
    set(probe ${CMAKE_BINARY_DIR}/fuzzer_probe.cpp)
    file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${ZORV_CLANGXX} -fsanitize=fuzzer,address ${probe} -o ${CMAKE_BINARY_DIR}/fuzzer_probe
      RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(ZORV_CLANG_FUZZER_WORKS ON CACHE INTERNAL "")
    else()
      set(ZORV_CLANG_FUZZER_WORKS OFF CACHE INTERNAL "")
    endif()
  endif()
  if(NOT ZORV_CLANG_FUZZER_WORKS)
    return()
  endif()
  set(flags)
  set(files)
  foreach(lib ${A_LIBS})
    list(APPEND flags "-I$<JOIN:$<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
    set(type "$<TARGET_PROPERTY:${lib},TYPE>")
    list(APPEND files "$<$<STREQUAL:${type},OBJECT_LIBRARY>:$<TARGET_OBJECTS:${lib}>>")
    list(APPEND files
      "$<$<NOT:$<OR:$<STREQUAL:${type},INTERFACE_LIBRARY>,$<STREQUAL:${type},OBJECT_LIBRARY>>>:$<TARGET_FILE:${lib}>>")
  endforeach()
  # The SOURCES_OF libraries' sources compile with those libraries' own
  # include folders and definitions (their dependencies' included, each once);
  # their archives are not linked.
  if(A_SOURCES_OF)
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS)
      set(values)
      foreach(lib ${A_SOURCES_OF})
        list(APPEND values "$<TARGET_PROPERTY:${lib},${prop}>")
      endforeach()
      list(JOIN values "$<SEMICOLON>" values)
      set(values "$<FILTER:$<REMOVE_DUPLICATES:${values}>,EXCLUDE,^$>")
      if(prop STREQUAL "INCLUDE_DIRECTORIES")
        set(option -I)
      else()
        set(option -D)
      endif()
      list(APPEND flags "$<$<BOOL:${values}>:${option}$<JOIN:${values},$<SEMICOLON>${option}>>")
    endforeach()
  endif()
  # One object per source, shared by every fuzz target that compiles the same
  # source with the same include folders (several compile all of programs/),
  # built by the first target that asks for it.
  set(cflags -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I${PROJECT_SOURCE_DIR} ${flags})
  set(objects)
  set(owners)
  foreach(src ${A_SOURCES})
    string(SHA1 key "${src}|${cflags}")
    string(SUBSTRING ${key} 0 12 key)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_BINARY_DIR}/fuzz_objects/${stem}-${key}.o)
    get_property(owner GLOBAL PROPERTY ZORV_FUZZ_OBJECT_${key})
    if(owner)
      list(APPEND owners ${owner})
    else()
      set_property(GLOBAL PROPERTY ZORV_FUZZ_OBJECT_${key} ${name})
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CCACHE_PROGRAM} ${ZORV_CLANGXX} ${cflags} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src} ${A_HEADERS}
        DEPFILE ${obj}.d
        COMMAND_EXPAND_LISTS
        COMMENT "Compiling ${stem} for libFuzzer targets with clang++")
    endif()
    list(APPEND objects ${obj})
  endforeach()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ZORV_CLANGXX} -fsanitize=fuzzer,address,undefined
            ${objects} -Wl,--start-group ${files} -Wl,--end-group ${A_LINK} -o ${bin}
    DEPENDS ${objects} ${files}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the libFuzzer target ${name} with clang++")
  add_custom_target(${name} ALL DEPENDS ${bin})
  if(owners)
    list(REMOVE_DUPLICATES owners)
    add_dependencies(${name} ${owners})
  endif()
  foreach(lib ${A_LIBS})
    get_target_property(imported ${lib} IMPORTED)
    if(NOT imported)
      add_dependencies(${name} ${lib})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND sh ${ZORV_RUN_WITH_PREFIX} ${bin} ${A_ARGS})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()
