# The build's version: TAPLINE_VERSION when given (release builds), otherwise
# branch-and-commit of the checkout, such as "main-ac93b7c43819".
set(TAPLINE_VERSION "" CACHE STRING "Release version (empty: branch-commit)")
if(TAPLINE_VERSION STREQUAL "")
  execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_branch STREQUAL "" OR _branch STREQUAL "HEAD")
    set(_branch "dev")
  endif()
  if(_commit STREQUAL "")
    set(_commit "000000000000")
  endif()
  set(TAPLINE_BUILD_VERSION "${_branch}-${_commit}")
else()
  set(TAPLINE_BUILD_VERSION "${TAPLINE_VERSION}")
endif()
message(STATUS "tapline version ${TAPLINE_BUILD_VERSION}")
