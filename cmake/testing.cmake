# quenmoor_test(NAME SOURCES... LIBS ... [SHARDS N]): one test executable per
# module, tests beside the code.
#
# Each executable runs as a few ctest entries ("NAME/shard-I", gtest's own
# sharding), not one process per case: under the sanitizers a process costs
# a quarter to three quarters of a second to start and stop, which over
# twelve hundred cases was most of the suite's time. Every shard writes its
# cases' results to test-results/NAME-I.xml, from which scripts/test_counts.py
# counts and names them one by one.
set(QUENMOOR_TEST_SHARDS 4 CACHE STRING "ctest entries each test executable is split into")

function(quenmoor_test name)
  if(NOT QUENMOOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS ${QUENMOOR_TEST_SHARDS})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quenmoor_warnings)
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(results "${CMAKE_BINARY_DIR}/test-results/${name}-${shard}.xml")
    add_test(NAME ${name}/shard-${shard} COMMAND ${name} --gtest_output=xml:${results})
    set_tests_properties(${name}/shard-${shard} PROPERTIES TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard};QUENMOOR_BUILD_DIR=${CMAKE_BINARY_DIR};QUENMOOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
