# Helpers for the test suite.
find_package(GTest REQUIRED)
include(GoogleTest)
# Tests are discovered with NO_PRETTY_VALUES: a parameterised test's name ends
# in its row's name (or index), never in the printed parameter, so names stay
# the same from build to build and ctest's timing data follows them.

# A GoogleTest program that needs no USB: pure logic, or the shipped library
# used without a board.
function(corvida_add_unit_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE corvida_test_support GTest::gtest GTest::gtest_main)
  corvida_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS unit)
endfunction()

# A GoogleTest program that talks to virtual boards through the real libusb.
# It links the virtual-board library and gets a main() that re-executes the
# program under umockdev's preload library when it is not loaded yet, so it
# runs the same under ctest, test discovery and by hand, in normal and
# sanitizer builds.
set(CORVIDA_USB_TEST_MAIN ${PROJECT_SOURCE_DIR}/sim/testing/preload_main.cpp)
function(corvida_add_usb_test target)
  if(NOT TARGET corvida_sim)
    message(STATUS "${target}: skipped, the virtual board is not built")
    return()
  endif()
  add_executable(${target} ${ARGN} ${CORVIDA_USB_TEST_MAIN})
  target_link_libraries(${target} PRIVATE corvida_test_support corvida_sim PkgConfig::LIBUSB GTest::gtest)
  corvida_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS usb)
endfunction()
