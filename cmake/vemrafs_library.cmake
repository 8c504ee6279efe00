# vemrafs_library(NAME DIRS dir... [DEPS target...])
# One static library per subsystem, made of every .cpp in the listed source
# directories (relative to src/). New files are picked up without editing CMake.
# A test that runs this long has hung (a lost wake-up, a server that never
# answers): fail it rather than hold the whole run for CTest's 25 minutes.
# Generous: on a machine loaded several times over, the end-to-end scripts
# that make thousands of files through a mount have taken four minutes.
set(VEMRAFS_TEST_TIMEOUT 480 CACHE STRING "Seconds before CTest fails a single test")
set(VEMRAFS_PROGRAM_TEST_TIMEOUT 1800 CACHE STRING
    "Seconds before CTest fails a whole test program (VEMRAFS_TEST_PER_PROGRAM)")

# vemrafs_register_tests(PROGRAM [PREFIX])
# Each GoogleTest case of the program becomes a CTest test of its own, so
# that a failure names its case and one hang costs one case. With
# VEMRAFS_TEST_PER_PROGRAM the program is one test instead: under the
# sanitizers a process costs about a second to start and to check for
# leaks, which a thousand one-case processes pay a thousand times.
function(vemrafs_register_tests program)
  set(prefix "${ARGN}")
  if(VEMRAFS_TEST_PER_PROGRAM)
    add_test(NAME ${prefix}${program} COMMAND ${program})
    set_tests_properties(${prefix}${program} PROPERTIES ENVIRONMENT "VEMRAFS_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                                        TIMEOUT ${VEMRAFS_PROGRAM_TEST_TIMEOUT})
  else()
    gtest_discover_tests(${program} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VEMRAFS_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                    TIMEOUT ${VEMRAFS_TEST_TIMEOUT})
  endif()
endfunction()

# Precompiled headers (VEMRAFS_PCH) for the tests: every test source
# includes GoogleTest and most of them spdlog (and so fmt) through the
# fixtures; parsing those once instead of once per source saves the
# seconds each test source spent on them. The libraries go without:
# most of their sources include neither, and loading a precompiled header
# costs a small source more than it saves (measured: 0.5 s sources took 6 s).
# Building the header costs as much as several sources, so the first test
# program builds it (-fPIE) and the others reuse it (same definitions and
# options; CMake then builds that program first); the test support library
# (-fPIC) has its own. GCC ignores an
# unusable header with a warning (-Winvalid-pch, which CMake adds).
set(VEMRAFS_TEST_PCH_HEADERS <gtest/gtest.h> <spdlog/spdlog.h> <algorithm> <chrono> <cstdint>
    <cstring> <functional> <map> <memory> <mutex> <string> <string_view> <vector>)

# vemrafs_precompile_headers(TARGET KIND): KIND is TEST or TEST_LIBRARY; the
# first target of a kind builds the header, the others reuse it.
function(vemrafs_precompile_headers target kind)
  if(NOT VEMRAFS_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY VEMRAFS_PCH_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${VEMRAFS_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY VEMRAFS_PCH_${kind} ${target})
  endif()
endfunction()

# vemrafs_test_optimization(TARGET): compiles the target's own sources at
# VEMRAFS_TEST_OPTIMIZATION (after the tree's flags, so it wins); the
# libraries it links keep the tree's level.
function(vemrafs_test_optimization target)
  if(VEMRAFS_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${VEMRAFS_TEST_OPTIMIZATION})
  endif()
endfunction()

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
  if(VEMRAFS_LIBRARY_UNITY_BATCH)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${VEMRAFS_LIBRARY_UNITY_BATCH})
  endif()
  vemrafs_unity_open_namespaces(${name} ${sources})
  # The generated sources (the build's revision, the icon's bytes) change
  # on their own or are large: kept out of the unity batches, they never
  # cost a batch its recompilation.
  if(ARG_EXTRA_SOURCES)
    set_source_files_properties(${ARG_EXTRA_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# A tree built for one kind of run (ThreadSanitizer's) needs only the test
# suites that run there. VEMRAFS_TEST_SUITES is a regular expression of suite
# names, matched from their start like `ctest -R "^(...)"`; with it set, a
# test program is built from only the sources that define a matching suite,
# which saves compiling the many sources whose tests never run in that tree.
set(VEMRAFS_TEST_SUITES "" CACHE STRING
    "Build only test sources defining suites that match this expression (empty: all)")

# vemrafs_keep_suite_sources(SOURCES_VAR): drops from the list every source
# that defines no suite matching VEMRAFS_TEST_SUITES. A program left without
# sources is built from an empty one, so that a build naming it still works.
function(vemrafs_keep_suite_sources sources_var)
  set(kept)
  foreach(source IN LISTS ${sources_var})
    file(STRINGS ${source} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\([ ]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      if(suite MATCHES "^(${VEMRAFS_TEST_SUITES})")
        list(APPEND kept ${source})
        break()
      endif()
    endforeach()
  endforeach()
  if(NOT kept)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/no_matching_suites.cpp)
    vemrafs_write_if_changed(${empty} "// No test source of this program defines a suite this tree runs.\n")
    set(kept ${empty})
  endif()
  set(${sources_var} ${kept} PARENT_SCOPE)
endfunction()

# vemrafs_unity_open_namespaces(TARGET SOURCE...): a source that opens a
# namespace to the whole file (`using namespace x;` at file scope) would
# open it to every later source of its unity batch, whose own names of the
# same spelling would then become ambiguous or, worse, lose an overload
# resolution to the opened namespace: such sources stay out of the target's
# batches. The sources of a target that open the same namespaces (the parts
# of one split file, the tests sharing one set of helpers) see each other's
# names in any case, so they are compiled together, one generated source
# that includes them all, rather than paying each for the headers they share.
function(vemrafs_unity_open_namespaces target)
  set(keys)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} opened REGEX "^using namespace [A-Za-z_]")
    list(FILTER opened EXCLUDE REGEX "^using namespace std")
    if(NOT opened)
      continue()
    endif()
    set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    list(TRANSFORM opened REPLACE "^using namespace ([A-Za-z_0-9:]+).*" "\\1")
    list(SORT opened)
    list(REMOVE_DUPLICATES opened)
    string(JOIN "_" key ${opened})
    string(MAKE_C_IDENTIFIER "${key}" key)
    list(APPEND keys ${key})
    list(APPEND sources_${key} ${source})
  endforeach()
  if(NOT VEMRAFS_UNITY OR NOT keys)
    return()
  endif()
  list(REMOVE_DUPLICATES keys)
  foreach(key IN LISTS keys)
    list(LENGTH sources_${key} count)
    if(count LESS 2)
      continue()
    endif()
    set(text "// Generated: the sources of ${target} that open the same namespaces.\n")
    foreach(source IN LISTS sources_${key})
      string(APPEND text "#include \"${source}\"\n")
    endforeach()
    set(group ${CMAKE_CURRENT_BINARY_DIR}/${target}_opened/${key}.cpp)
    vemrafs_write_if_changed(${group} "${text}")
    set_source_files_properties(${sources_${key}} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${group})
    set_source_files_properties(${group} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# vemrafs_tests(NAME [ALWAYS] DIRS dir... DEPS target...)
# One test program per subsystem from every *_test.cpp under the listed
# directories of tests/, registered with CTest by vemrafs_register_tests.
# Without VEMRAFS_BUILD_UNIT_TESTS only the programs marked ALWAYS are
# built: scripts/test runs the unit tests in its sanitizer tree and the
# optimised tree then needs only the tests the sanitizers cannot run.
function(vemrafs_tests name)
  cmake_parse_arguments(ARG "ALWAYS" "" "DIRS;DEPS" ${ARGN})
  if(NOT VEMRAFS_BUILD_UNIT_TESTS AND NOT ARG_ALWAYS)
    return()
  endif()
  set(globs)
  foreach(dir IN LISTS ARG_DIRS)
    list(APPEND globs ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()
  endif()
  if(VEMRAFS_TEST_SUITES)
    vemrafs_keep_suite_sources(sources)
  endif()
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/runtime/private_runtime_directory.cpp)
  vemrafs_unity_open_namespaces(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  vemrafs_test_optimization(${name})
  vemrafs_precompile_headers(${name} TEST)
  vemrafs_register_tests(${name})
endfunction()

# vemrafs_export_symbols(TARGET)
# Links a program with its symbols in the dynamic symbol table, so that the
# fatal-signal handler's stack (common/net_monitoring) names the program's
# own functions. Every program that installs the handler uses it: the
# daemon, and the test program whose children crash on purpose.
#
# The linker option rather than ENABLE_EXPORTS: that property also defines
# <target>_EXPORTS, so a test program with it could neither reuse the
# tests' precompiled header nor, as the first test program built, give it
# to the others.
function(vemrafs_export_symbols target)
  target_link_options(${target} PRIVATE -rdynamic)
endfunction()
