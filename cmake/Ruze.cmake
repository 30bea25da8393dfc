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

# The tests a build takes are compiled together: one executable per folder and kind (unit, slow,
# and the window tests of each apart, since those run under a display of their own and link its
# libraries), made of one file that includes the folder's test files. They share most of what they
# instantiate (GoogleTest, JSON, the standard library, our headers), and compiling them as one file
# costs about a quarter of compiling each on its own. Each test stays its own ctest entry, which
# runs only its own file's suites. The included paths are relative, so that ccache serves a clone
# at another path. RUZE_TEST_GROUPS=OFF gives each test file an executable of its own.
option(RUZE_TEST_GROUPS "Compile each folder's tests as one executable" ON)

# ruze_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [PROCESSORS <n>]
#           [DEFINES <NAME=value...>] [DEPENDS <targets...>] [SLOW] [ALONE])
# One GoogleTest test registered with ctest under the subsystem's label (and "slow"). TIMEOUT only
# stops a test that hangs: give it several times what the test takes on a loaded 2-core machine.
# PROCESSORS: the cores a test keeps busy at once (ctest -j counts them). DEFINES and DEPENDS: the
# test's macros (one value per name in a folder) and the targets it runs. ALONE: an executable of
# its own, named after the test (other entries run it with filters of their own).
function(ruze_test name)
  cmake_parse_arguments(T "SLOW;ALONE" "LABEL;TIMEOUT;PROCESSORS" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  set(labels ${T_LABEL})
  if(T_SLOW)
    list(APPEND labels slow)
  endif()
  ruze_add_test(${name} "" "${labels}" ${T_ALONE} "${T_SOURCES}" "${T_LIBS}" "${T_DEFINES}" "${T_DEPENDS}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${T_PROCESSORS})
  endif()
endfunction()

# ruze_add_test(<name> <runner> <labels> <alone> <sources> <libs> <defines> <depends>): the
# executable part of ruze_test and the window tests' ruze_gui_test. <runner> is the command that
# starts the executable (empty: run directly); "gui" in it keeps the test in a group of window tests.
function(ruze_add_test name runner labels alone sources libs defines depends)
  ruze_test_wanted(want ${labels})
  if(want AND RUZE_TEST_GROUPS AND NOT alone)
    set(kind unit)
    if("slow" IN_LIST labels)
      set(kind slow)
    endif()
    if(runner)
      set(kind gui_${kind})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" group "${rel}_${kind}_tests")
    ruze_group_join(${group} "${sources}" "${libs}" "${defines}" "${depends}")
    ruze_test_filter(filter "${sources}")
    add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${group}> --gtest_filter=${filter})
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gtest_main Threads::Threads)
  if(defines)
    target_compile_definitions(${name} PRIVATE ${defines})
  endif()
  if(depends)
    add_dependencies(${name} ${depends})
  endif()
  ruze_use_pch(${name} ruze_test_pch)
  add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
  ruze_test_executable(${name} ${name} ${labels})
endfunction()

# ruze_test_filter(<var> <sources>): a GoogleTest filter for the suites the test files define
# (plain, fixture, typed and value-parameterised ones).
function(ruze_test_filter var sources)
  set(patterns)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "_test\\.cpp$")
      continue()
    endif()
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} lines
         REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([A-Za-z0-9_]+,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  if(NOT patterns)
    message(FATAL_ERROR "No GoogleTest suites found in ${sources}")
  endif()
  list(JOIN patterns ":" filter)
  set(${var} ${filter} PARENT_SCOPE)
endfunction()

# ruze_group_join(<group> <sources> <libs> <defines> <depends>): adds a test's parts to its
# folder's group; the group's executable is made at the end of the folder's CMakeLists.txt.
function(ruze_group_join group sources libs defines depends)
  get_property(known GLOBAL PROPERTY RUZE_GROUP_${group}_SEEN SET)
  if(NOT known)
    set_property(GLOBAL PROPERTY RUZE_GROUP_${group}_SEEN TRUE)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL ruze_group_finish [[${group}]])")
  endif()
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<" OR IS_ABSOLUTE "${src}")
      set_property(GLOBAL APPEND PROPERTY RUZE_GROUP_${group}_EXTRA "${src}")
    else()
      set_property(GLOBAL APPEND PROPERTY RUZE_GROUP_${group}_FILES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RUZE_GROUP_${group}_LIBS ${libs})
  set_property(GLOBAL APPEND PROPERTY RUZE_GROUP_${group}_DEFINES ${defines})
  set_property(GLOBAL APPEND PROPERTY RUZE_GROUP_${group}_DEPENDS ${depends})
endfunction()

function(ruze_group_finish group)
  foreach(part FILES EXTRA LIBS DEFINES DEPENDS)
    get_property(${part} GLOBAL PROPERTY RUZE_GROUP_${group}_${part})
    list(REMOVE_DUPLICATES ${part})
  endforeach()
  # One value per macro: the files share one compile.
  set(names)
  foreach(d IN LISTS DEFINES)
    string(REGEX REPLACE "=.*" "" n "${d}")
    if(n IN_LIST names)
      message(FATAL_ERROR "Tests of ${group} give the macro ${n} different values: name them apart")
    endif()
    list(APPEND names ${n})
  endforeach()
  set(unity ${CMAKE_CURRENT_BINARY_DIR}/${group}.cpp)
  ruze_include_file(${unity} ${FILES})
  add_executable(${group} ${unity} ${EXTRA})
  target_link_libraries(${group} PRIVATE ${LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${group} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(DEFINES)
    target_compile_definitions(${group} PRIVATE ${DEFINES})
  endif()
  if(DEPENDS)
    add_dependencies(${group} ${DEPENDS})
  endif()
  ruze_use_pch(${group} ruze_test_pch)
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

# ruze_include_file(<file> <sources...>): a file that includes the sources by relative path, so
# that its text, which ccache hashes, is the same in a clone at another path.
function(ruze_include_file file)
  get_filename_component(dir ${file} DIRECTORY)
  set(content "")
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH r ${dir} ${source})
    string(APPEND content "#include \"${r}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
endfunction()

# ruze_unity_batches(<dirs...>): the C++ sources of every library and executable defined in these
# folders (and the folders below them) go into files of up to RUZE_UNITY_BATCH_SIZE sources each,
# which include them by relative path. Generated files, other languages and files marked
# SKIP_UNITY_BUILD_INCLUSION are compiled on their own.
function(ruze_unity_batches)
  set(dirs ${ARGN})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${ts})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(kept)
    set(batched)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        list(APPEND kept "${src}")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      if(NOT path MATCHES "\\.cpp$" OR skip OR generated)
        list(APPEND kept ${path})
      else()
        list(APPEND batched ${path})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(files)
    math(EXPR last "${count} - 1")
    foreach(start RANGE 0 ${last} ${RUZE_UNITY_BATCH_SIZE})
      list(SUBLIST batched ${start} ${RUZE_UNITY_BATCH_SIZE} batch)
      math(EXPR number "${start} / ${RUZE_UNITY_BATCH_SIZE}")
      ruze_include_file(${binary_dir}/unity/${target}_${number}.cpp ${batch})
      list(APPEND files ${binary_dir}/unity/${target}_${number}.cpp)
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${files})
  endforeach()
endfunction()
