# Generates build_info.cpp: the version text and the user agent, fixed at build time.
find_package(Git QUIET)
set(VEMRAFS_REVISION "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _rev_result)
  if(_rev_result EQUAL 0 AND _rev)
    set(VEMRAFS_REVISION "${_rev}")
  endif()
endif()
set(VEMRAFS_PLATFORM_TEXT "Linux x64")
set(VEMRAFS_USER_AGENT_TEXT "VemraFS/${VEMRAFS_VERSION_TEXT}-${VEMRAFS_REVISION} (${VEMRAFS_PLATFORM_TEXT})")
configure_file(${CMAKE_SOURCE_DIR}/src/abstract/build_info.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
