# vemrafs_library(NAME DIRS dir... [DEPS target...])
# One static library per subsystem, made of every .cpp in the listed source
# directories (relative to src/). New files are picked up without editing CMake.
# A test that runs this long has hung (a lost wake-up, a server that never
# answers): fail it rather than hold the whole run for CTest's 25 minutes.
set(VEMRAFS_TEST_TIMEOUT 300 CACHE STRING "Seconds before CTest fails a single test")

function(vemrafs_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;EXTRA_SOURCES" ${ARGN})
  set(globs)
  foreach(dir IN LISTS ARG_DIRS)
    list(APPEND globs ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/src/${dir}/*.c)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources AND NOT ARG_EXTRA_SOURCES)
    # A subsystem that has no sources yet still links as its dependencies.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vemrafs_tests(NAME DIRS dir... DEPS target...)
# One test program per subsystem from every *_test.cpp under the listed
# directories of tests/; each GoogleTest case becomes a CTest test.
function(vemrafs_tests name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(globs)
  foreach(dir IN LISTS ARG_DIRS)
    list(APPEND globs ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VEMRAFS_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                  TIMEOUT ${VEMRAFS_TEST_TIMEOUT})
endfunction()

# vemrafs_export_symbols(TARGET)
# Links a program with its symbols in the dynamic symbol table, so that the
# fatal-signal handler's stack (common/net_monitoring) names the program's
# own functions. Every program that installs the handler uses it: the
# daemon, and the test program whose children crash on purpose.
function(vemrafs_export_symbols target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
