# Unpacking update packages. Fixtures are written by the tests themselves.
find_package(ZLIB REQUIRED)
add_executable(zipinstall_test ${CMAKE_CURRENT_LIST_DIR}/zipinstall_test.cpp)
target_include_directories(zipinstall_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zipinstall_test PRIVATE
  korvalis_zipinstall korvalis_testsupport PkgConfig::korvalis_minizip ZLIB::ZLIB GTest::gtest_main)
gtest_discover_tests(zipinstall_test)
