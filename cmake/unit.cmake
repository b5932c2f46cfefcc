# The standard library and {fmt} are included by nearly every source, and their
# parsing was most of a small unit's compile: each library and test program takes
# them precompiled (GoogleTest and GoogleMock too for a test program, a unit's
# own PCH list besides). Only system headers go there, named as <...>, so the
# generated header holds no path of the checkout and the compiler cache hits
# across checkouts (./dev sets the sloppiness it needs). A target of one or two
# sources would spend more on its header than it saves.
set(VELMORIN_PCH
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <concepts> <condition_variable>
  <coroutine> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <expected> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <tuple> <type_traits>
  <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
# The test programs' own code (their cases and helpers, not the units they
# test) is not optimised in the sanitizer builds: -O2 over the expansions of
# GoogleTest's macros, instrumented twice over, was most of a test file's
# compile (a quarter of the time at -O0) and bought the run nothing, since a
# test's time goes into the code under test and the tools it starts. The
# sanitizers check unoptimised code at least as closely.
if(VELMORIN_SANITIZE OR VELMORIN_TSAN)
  set(VELMORIN_TEST_OPTIMIZE -O0)
else()
  set(VELMORIN_TEST_OPTIMIZE)
endif()
function(velmorin_test_code target)
  target_compile_options(${target} PRIVATE ${VELMORIN_TEST_OPTIMIZE})
endfunction()
# The units' own code in the sanitizer builds is optimised at -O1, the level the
# sanitizers are made for: -O2's further passes over code instrumented twice
# over made a library's compile about three fifths longer (desktop-kit/mcp.cpp:
# 73 s against 45 s), and the tests, which only those builds run, spend their
# time in the tools they start and in the real window's waits as much as here.
# The ThreadSanitizer build likewise, for the libraries its two test programs
# link. The program and the benchmarks keep their build type's -O2.
if(VELMORIN_SANITIZE OR VELMORIN_TSAN)
  set(VELMORIN_UNIT_OPTIMIZE -O1)
else()
  set(VELMORIN_UNIT_OPTIMIZE)
endif()

function(velmorin_precompile target)
  # (Not in the fuzz build: no compile there that takes a header clang
  # precompiled is found in the compiler cache by another checkout.)
  if(VELMORIN_FUZZ OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  # (CMake adds -Winvalid-pch: a header that cannot be used is a warning, not a
  # silent full parse.)
  target_precompile_headers(${target} PRIVATE ${VELMORIN_PCH} ${ARGN})
endfunction()

# The fuzz build compiles of each unit only the sources that its fuzz targets
# and seed makers can reach: every module is one header and one source named
# alike, so a source is reached when its header is included by a target or by a
# reached header or source. Most of the audio engine, the player and the kit's
# picker are then never compiled there, nor anything a new target does not
# need; a call into a module that no include reaches fails the link, and the
# linker's handler (cmake/fuzz_unreached.sh) names the symbol and this rule.
# The includes are read again whenever one of the files changes.
function(velmorin_fuzz_reach)
  file(GLOB todo CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/*/tests/fuzz/*_fuzz.cpp ${CMAKE_SOURCE_DIR}/*/tests/fuzz/*_seed.cpp)
  set(read)
  set(reached)
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST read)
      continue()
    endif()
    list(APPEND read ${file})
    file(STRINGS ${CMAKE_SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
        continue()
      endif()
      list(APPEND todo ${header})
      string(REGEX REPLACE "\\.hpp$" ".cpp" source ${header})
      if(NOT source STREQUAL header AND EXISTS ${CMAKE_SOURCE_DIR}/${source})
        list(APPEND todo ${source})
        list(APPEND reached ${CMAKE_SOURCE_DIR}/${source})
      endif()
    endforeach()
  endwhile()
  list(TRANSFORM read PREPEND ${CMAKE_SOURCE_DIR}/)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${read})
  set_property(GLOBAL PROPERTY VELMORIN_FUZZ_REACHED ${reached})
endfunction()
if(VELMORIN_FUZZ)
  velmorin_fuzz_reach()
  set(VELMORIN_FUZZ_UNREACHED -Wl,--error-handling-script=${CMAKE_SOURCE_DIR}/cmake/fuzz_unreached.sh)
endif()

# One unit = one folder: every *.cpp directly in it forms the library, every
# tests/*_test.cpp forms one GoogleTest executable beside it. In the fuzz build
# every tests/fuzz/NAME_fuzz.cpp is a libFuzzer program fuzz_NAME instead.
#
#   velmorin_unit(NAME target DIR folder [DEPS targets...] [EXCLUDE files...]
#                 [TEST_DEPS targets...] [SHARED_TEST_SUPPORT library]
#                 [PCH headers...])
# In the fuzz build the library holds only the unit's sources that the fuzz
# targets reach (velmorin_fuzz_reach below).
# SHARED_TEST_SUPPORT makes the unit's tests/support/*.cpp a library of that
# name, which the tests of every unit declared after it link too. Otherwise the
# unit's tests/support/*.cpp are compiled once, as the object library
# NAME_test_objects, which the tests of another unit may name in TEST_DEPS.
# PCH names the system headers (besides the standard library's and {fmt}'s)
# that the unit's sources and tests take precompiled, such as <nlohmann/json.hpp>.
function(velmorin_unit)
  cmake_parse_arguments(U "" "NAME;DIR;SHARED_TEST_SUPPORT" "DEPS;EXCLUDE;TEST_DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/*.cpp)
  foreach(ex IN LISTS U_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${U_DIR}/${ex})
  endforeach()
  if(VELMORIN_FUZZ)
    get_property(reached GLOBAL PROPERTY VELMORIN_FUZZ_REACHED)
    set(all_sources ${sources})
    set(sources)
    foreach(src IN LISTS all_sources)
      if(src IN_LIST reached)
        list(APPEND sources ${src})
      endif()
    endforeach()
  endif()
  if(sources)
    add_library(${U_NAME} STATIC ${sources})
    target_include_directories(${U_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${U_NAME} PUBLIC ${U_DEPS})
    target_compile_options(${U_NAME} PRIVATE ${VELMORIN_UNIT_OPTIMIZE})
    velmorin_precompile(${U_NAME} ${U_PCH})
  else()
    add_library(${U_NAME} INTERFACE)
    target_include_directories(${U_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${U_NAME} INTERFACE ${U_DEPS})
  endif()

  if(VELMORIN_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/support/*.cpp)
    # The folder relative to the checkout: "test_paths.hpp" adds the checkout.
    set(test_definitions VELMORIN_TEST_SUBDIR="${U_DIR}/tests")
    get_property(shared_support GLOBAL PROPERTY VELMORIN_SHARED_TEST_SUPPORT)
    set(own_support)
    if(U_SHARED_TEST_SUPPORT)
      add_library(${U_SHARED_TEST_SUPPORT} STATIC ${test_support})
      target_link_libraries(${U_SHARED_TEST_SUPPORT} PUBLIC ${U_NAME})
      velmorin_precompile(${U_SHARED_TEST_SUPPORT} ${U_PCH})
      velmorin_test_code(${U_SHARED_TEST_SUPPORT})
      set_property(GLOBAL PROPERTY VELMORIN_SHARED_TEST_SUPPORT ${U_SHARED_TEST_SUPPORT})
      set(shared_support ${U_SHARED_TEST_SUPPORT})
    elseif(test_support)
      # Objects, not an archive: a helper is linked whole into every program
      # that names it, exactly as if its sources were the program's own.
      add_library(${U_NAME}_test_objects OBJECT ${test_support})
      target_link_libraries(${U_NAME}_test_objects PUBLIC ${U_NAME} ${U_TEST_DEPS} ${shared_support}
                            GTest::gtest GTest::gmock)
      target_compile_definitions(${U_NAME}_test_objects PRIVATE ${test_definitions})
      target_include_directories(${U_NAME}_test_objects PRIVATE ${VELMORIN_TEST_PATHS_DIR})
      velmorin_test_code(${U_NAME}_test_objects)
      set(own_support ${U_NAME}_test_objects)
    endif()
    if(tests)
      add_executable(${U_NAME}_tests ${tests})
      target_link_libraries(${U_NAME}_tests PRIVATE ${U_NAME} ${own_support} ${U_TEST_DEPS} ${shared_support}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${U_NAME}_tests PRIVATE ${test_definitions})
      target_include_directories(${U_NAME}_tests PRIVATE ${VELMORIN_TEST_PATHS_DIR})
      velmorin_precompile(${U_NAME}_tests ${U_PCH} <gtest/gtest.h> <gmock/gmock.h>)
      velmorin_test_code(${U_NAME}_tests)
      gtest_discover_tests(${U_NAME}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600 ENVIRONMENT "VELMORIN_TESTING=1")
    endif()
  endif()

  if(VELMORIN_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/fuzz/*_fuzz.cpp)
    foreach(src IN LISTS fuzzers)
      get_filename_component(name ${src} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" name ${name})
      add_executable(fuzz_${name} ${src})
      target_link_libraries(fuzz_${name} PRIVATE ${U_NAME} ${U_TEST_DEPS})
      # Debian's libFuzzer runtime itself refers to libstdc++, so it is linked
      # beside libc++ (the two never exchange objects).
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer -lc++ -lc++abi -Wl,--no-as-needed,-lstdc++
                          ${VELMORIN_FUZZ_UNREACHED})
      set_property(GLOBAL APPEND PROPERTY VELMORIN_FUZZERS fuzz_${name})
    endforeach()
    file(GLOB seeders CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/fuzz/*_seed.cpp)
    foreach(src IN LISTS seeders)
      get_filename_component(name ${src} NAME_WE)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${U_NAME} ${U_TEST_DEPS})
      target_link_options(${name} PRIVATE -lc++ -lc++abi ${VELMORIN_FUZZ_UNREACHED})
    endforeach()
  endif()
endfunction()
