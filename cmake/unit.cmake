# One unit = one folder: every *.cpp directly in it forms the library, every
# tests/*_test.cpp forms one GoogleTest executable beside it.
#
#   velmorin_unit(NAME target DIR folder [DEPS targets...] [EXCLUDE files...])
function(velmorin_unit)
  cmake_parse_arguments(U "" "NAME;DIR" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${U_DIR}/*.cpp)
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
    if(tests)
      add_executable(${U_NAME}_tests ${tests} ${test_support})
      target_link_libraries(${U_NAME}_tests PRIVATE ${U_NAME} ${U_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${U_NAME}_tests PRIVATE
        VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VELMORIN_TEST_DIR="${CMAKE_SOURCE_DIR}/${U_DIR}/tests")
      gtest_discover_tests(${U_NAME}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600 ENVIRONMENT "VELMORIN_TESTING=1")
    endif()
  endif()
endfunction()
