# quenmoor_test(NAME SOURCES... LIBS ...): one test executable per module, tests beside the code.
function(quenmoor_test name)
  if(NOT QUENMOOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quenmoor_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120
    ENVIRONMENT "QUENMOOR_BUILD_DIR=${CMAKE_BINARY_DIR};QUENMOOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
