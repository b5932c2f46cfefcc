# One unit = one folder: every *.cpp directly in it forms the library, every
# tests/*_test.cpp forms one GoogleTest executable beside it. In the fuzz build
# every tests/fuzz/NAME_fuzz.cpp is a libFuzzer program fuzz_NAME instead.
#
#   velmorin_unit(NAME target DIR folder [DEPS targets...] [EXCLUDE files...]
#                 [ONLY files...] [TEST_DEPS targets...] [SHARED_TEST_SUPPORT library])
# ONLY builds the library of the named sources alone (the fuzz build of a unit
# that is not otherwise built there).
# SHARED_TEST_SUPPORT makes the unit's tests/support/*.cpp a library of that
# name, which the tests of every unit declared after it link too.
function(velmorin_unit)
  cmake_parse_arguments(U "" "NAME;DIR;SHARED_TEST_SUPPORT" "DEPS;EXCLUDE;ONLY;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/*.cpp)
  if(U_ONLY)
    list(TRANSFORM U_ONLY PREPEND ${CMAKE_SOURCE_DIR}/${U_DIR}/ OUTPUT_VARIABLE sources)
  endif()
  foreach(ex IN LISTS U_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${U_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${U_NAME} STATIC ${sources})
    target_include_directories(${U_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${U_NAME} PUBLIC ${U_DEPS})
  else()
    add_library(${U_NAME} INTERFACE)
    target_include_directories(${U_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${U_NAME} INTERFACE ${U_DEPS})
  endif()

  if(VELMORIN_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/support/*.cpp)
    if(U_SHARED_TEST_SUPPORT)
      add_library(${U_SHARED_TEST_SUPPORT} STATIC ${test_support})
      target_link_libraries(${U_SHARED_TEST_SUPPORT} PUBLIC ${U_NAME})
      set_property(GLOBAL PROPERTY VELMORIN_SHARED_TEST_SUPPORT ${U_SHARED_TEST_SUPPORT})
      set(test_support)
    endif()
    get_property(shared_support GLOBAL PROPERTY VELMORIN_SHARED_TEST_SUPPORT)
    if(tests)
      add_executable(${U_NAME}_tests ${tests} ${test_support})
      target_link_libraries(${U_NAME}_tests PRIVATE ${U_NAME} ${U_TEST_DEPS} ${shared_support}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${U_NAME}_tests PRIVATE
        VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VELMORIN_TEST_DIR="${CMAKE_SOURCE_DIR}/${U_DIR}/tests")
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
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer -lc++ -lc++abi -Wl,--no-as-needed,-lstdc++)
      set_property(GLOBAL APPEND PROPERTY VELMORIN_FUZZERS fuzz_${name})
    endforeach()
    file(GLOB seeders CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/tests/fuzz/*_seed.cpp)
    foreach(src IN LISTS seeders)
      get_filename_component(name ${src} NAME_WE)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${U_NAME} ${U_TEST_DEPS})
      target_link_options(${name} PRIVATE -lc++ -lc++abi)
    endforeach()
  endif()
endfunction()
