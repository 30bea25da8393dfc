# Which tests a build runs and builds by default: all of them, the unit tests (those not
# labelled slow: the sanitizer build) or the slow ones (whole-application, 1080p over loopback,
# fuzzing: the optimised build). Splitting them keeps each test executable to one of the two
# builds the test command makes.
set(RUZE_TESTS all CACHE STRING "Tests to build and run: all, unit or slow")
set_property(CACHE RUZE_TESTS PROPERTY STRINGS all unit slow)
if(NOT RUZE_TESTS MATCHES "^(all|unit|slow)$")
  message(FATAL_ERROR "RUZE_TESTS must be all, unit or slow, not '${RUZE_TESTS}'")
endif()

# ruze_test_wanted(<var> <labels...>): TRUE when this build takes a test with these labels.
function(ruze_test_wanted var)
  set(want FALSE)
  if(RUZE_TESTS STREQUAL "all")
    set(want TRUE)
  elseif("slow" IN_LIST ARGN)
    if(RUZE_TESTS STREQUAL "slow")
      set(want TRUE)
    endif()
  elseif(RUZE_TESTS STREQUAL "unit")
    set(want TRUE)
  endif()
  set(${var} ${want} PARENT_SCOPE)
endfunction()

# ruze_test_executable(<name> <test> <labels...>): a test this build does not take stays defined,
# so that the lines after it still apply, but is disabled and its executable is left out of the
# default build.
function(ruze_test_executable name test)
  ruze_test_wanted(want ${ARGN})
  if(NOT want)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    set_tests_properties(${test} PROPERTIES DISABLED TRUE)
  endif()
endfunction()

# ruze_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [PROCESSORS <n>]
#           [SLOW])
# One GoogleTest executable registered with ctest under the subsystem's label (and "slow").
# TIMEOUT only stops a test that hangs: give it several times what the test takes on a loaded
# 2-core machine. PROCESSORS: the cores a test keeps busy at once (ctest -j counts them).
function(ruze_test name)
  cmake_parse_arguments(T "SLOW" "LABEL;TIMEOUT;PROCESSORS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  ruze_use_pch(${name} ruze_test_pch)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels ${T_LABEL})
  if(T_SLOW)
    list(APPEND labels slow)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${T_PROCESSORS})
  endif()
  ruze_test_executable(${name} ${name} ${labels})
endfunction()

# ruze_test_unsanitized(<name> TEST <executable> [FILTER <gtest filter>]): a unit test (or some of
# its cases) whose checks hold only without the sanitizers, such as counts of page faults (the
# sanitizers' allocator and shadow fault on their own), also runs in the slow build, the optimised
# one, under its own name and with the slow label; elsewhere it is not registered.
function(ruze_test_unsanitized name)
  cmake_parse_arguments(U "" "TEST;FILTER" "" ${ARGN})
  if(NOT RUZE_TESTS STREQUAL "slow")
    return()
  endif()
  get_test_property(${U_TEST} LABELS labels)
  get_test_property(${U_TEST} TIMEOUT timeout)
  list(APPEND labels slow)
  add_test(NAME ${name} COMMAND ${U_TEST})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  if(U_FILTER)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_FILTER=${U_FILTER}")
  endif()
  set_target_properties(${U_TEST} PROPERTIES EXCLUDE_FROM_ALL FALSE)
endfunction()

# ruze_bench(<name> SOURCES <files...> LIBS <targets...>)
function(ruze_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  ruze_use_pch(${name} ruze_bench_pch)
endfunction()

# The headers that most tests and benchmarks include, each build parsing them once (a precompiled
# header that every test, and every benchmark, reuses). Made where the tests' compile options are
# in force, since a precompiled header serves only files compiled with the options it was made
# with; a file that differs falls back to the headers themselves. Only in unoptimised builds (the
# sanitizer build): with -O2, GCC 12's overflow warnings (-Warray-bounds, -Wstringop-overflow)
# misfire on sums of strings in files compiled after the shared header, at places that move with
# the file's inlining and the clone's path.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(RUZE_PCH ON)
else()
  set(RUZE_PCH OFF)
endif()
set(RUZE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)
function(ruze_pch_targets)
  if(NOT RUZE_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_anchor.cpp CONTENT "// The precompiled headers' own file.\n")
  add_library(ruze_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  target_link_libraries(ruze_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(ruze_test_pch PRIVATE ${RUZE_PCH_HEADERS} <gtest/gtest.h>)
  if(RUZE_BUILD_BENCH)
    add_library(ruze_bench_pch OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
    target_link_libraries(ruze_bench_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(ruze_bench_pch PRIVATE ${RUZE_PCH_HEADERS})
  endif()
endfunction()

# ruze_use_pch(<target> <pch target>): the target takes the shared precompiled header, where the
# build makes one.
function(ruze_use_pch name pch)
  if(RUZE_PCH)
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
endfunction()
