# Helpers for the test suite.
find_package(GTest REQUIRED)
include(GoogleTest)

# A GoogleTest program that needs no USB: pure logic, or the shipped library
# used without a board.
function(corvida_add_unit_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  corvida_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
