# Nearly every test file includes GoogleTest, GoogleMock and the JSON library, which
# cost more to compile than most of the tests themselves: the test programs share one
# precompiled header of them (and of the standard headers they pull in anyway).
if(TAPLINE_TESTS AND NOT TARGET tapline_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/tapline_test_pch.cpp "// anchors the tests' precompiled header\n")
  add_library(tapline_test_pch STATIC ${CMAKE_BINARY_DIR}/tapline_test_pch.cpp)
  target_link_libraries(tapline_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(tapline_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <thread> <vector>)
endif()

# tapline_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS e2e])
# A GoogleTest program registered with CTest.
# Without TAPLINE_TESTS the program is still defined (other folders refer to it) but
# left out of "all" and not registered.
function(tapline_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET tapline_test_pch)
    target_precompile_headers(${name} REUSE_FROM tapline_test_pch)
  endif()
  if(NOT TAPLINE_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # A fresh build has no timings yet: end-to-end programs are the long ones, so ctest
  # starts them first and the short ones fill the gaps.
  if("e2e" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
endfunction()

# tapline_test_only(TARGET...): programs and libraries that only tests use (test
# peers, shared fixtures). A build without TAPLINE_TESTS builds them only where a
# benchmark needs them.
function(tapline_test_only)
  if(NOT TAPLINE_TESTS)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# tapline_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program (not a test).
# Benchmarks are built by default except in the sanitized test build, where their
# figures mean nothing (TAPLINE_BENCH=OFF leaves them out of "all").
function(tapline_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TAPLINE_BENCH)
    add_executable(${name} ${B_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tapline_fuzz(NAME SOURCES ... LIBS ... [SEEDS dir...] [MAX_LEN bytes] [DEEP_JSON template...])
# A libFuzzer target, built only with TAPLINE_FUZZ. scripts/fuzz runs it with
# the flags and seed folders written to fuzz-targets/NAME.args. Every target
# takes inputs of up to a megabyte unless MAX_LEN says otherwise: libFuzzer's
# default of 4 KB never reaches deep nesting or long frame runs. Each DEEP_JSON
# template becomes two seeds with @DEEP@ replaced by arrays, and by objects,
# nested TAPLINE_FUZZ_DEPTH deep.
set(TAPLINE_FUZZ_DEPTH 20000)
if(TAPLINE_FUZZ AND NOT TARGET fuzz)
  add_custom_target(fuzz)
endif()
function(tapline_fuzz name)
  if(NOT TAPLINE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS;SEEDS;DEEP_JSON" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzz ${name})

  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 1048576)
  endif()
  set(args "-max_len=${F_MAX_LEN}\n")
  foreach(dir IN LISTS F_SEEDS)
    string(APPEND args "${CMAKE_CURRENT_SOURCE_DIR}/${dir}\n")
  endforeach()
  if(F_DEEP_JSON)
    set(deep ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
    file(MAKE_DIRECTORY ${deep})
    string(REPEAT "[" ${TAPLINE_FUZZ_DEPTH} arrOpen)
    string(REPEAT "]" ${TAPLINE_FUZZ_DEPTH} arrClose)
    string(REPEAT "{\"a\":" ${TAPLINE_FUZZ_DEPTH} objOpen)
    string(REPEAT "}" ${TAPLINE_FUZZ_DEPTH} objClose)
    set(i 0)
    foreach(template IN LISTS F_DEEP_JSON)
      string(REPLACE "@DEEP@" "${arrOpen}${arrClose}" arrays "${template}")
      string(REPLACE "@DEEP@" "${objOpen}1${objClose}" objects "${template}")
      file(WRITE ${deep}/deep-arrays-${i} "${arrays}")
      file(WRITE ${deep}/deep-objects-${i} "${objects}")
      math(EXPR i "${i} + 1")
    endforeach()
    string(APPEND args "${deep}\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets/${name}.args "${args}")
endfunction()

# tapline_pixel_loops(files...): code that touches every pixel of every video frame
# is compiled optimised in every build type. At -O0 under the sanitizers those
# loops, not the behaviour under test, made the phone tests CPU-bound; the files
# stay instrumented. Call it from the folder whose target lists the files.
function(tapline_pixel_loops)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O2")
endfunction()

# The targets defined in dir and every folder below it.
function(tapline_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tapline_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tapline_share_library_pch(): every C++ static library without a precompiled header
# of its own reuses one of the JSON library and the standard headers around it.
function(tapline_share_library_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/tapline_lib_pch.cpp "// anchors the libraries' precompiled header\n")
  add_library(tapline_lib_pch STATIC ${CMAKE_BINARY_DIR}/tapline_lib_pch.cpp)
  target_link_libraries(tapline_lib_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(tapline_lib_pch PRIVATE
    <nlohmann/json.hpp> <chrono> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <vector>)
  tapline_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(type STREQUAL "STATIC_LIBRARY" AND NOT own AND NOT reused AND sources
       AND NOT t STREQUAL "tapline_lib_pch")
      target_precompile_headers(${t} REUSE_FROM tapline_lib_pch)
      # A file with options of its own (the optimised pixel loops) does not fit a
      # header precompiled without them.
      get_target_property(dir ${t} SOURCE_DIR)
      foreach(src IN LISTS sources)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
        get_source_file_property(opts ${src} DIRECTORY ${dir} COMPILE_OPTIONS)
        if(opts)
          set_source_files_properties(${src} DIRECTORY ${dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
