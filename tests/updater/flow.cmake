# Tests of the updater flow (fakes and loopback, no display), its window
# (offscreen) and the real KorvalisUpdater program.
add_executable(korvalis_updater_flow_tests ${CMAKE_CURRENT_LIST_DIR}/updateflow_test.cpp)
target_link_libraries(korvalis_updater_flow_tests PRIVATE
  korvalis_updater_flow korvalis_testsupport GTest::gtest_main)
gtest_discover_tests(korvalis_updater_flow_tests TEST_PREFIX "updater_flow." PROPERTIES LABELS "unit;net"
  DISCOVERY_TIMEOUT 30)

# One CTest test: listing the tests would have to start Qt.
add_executable(korvalis_updater_mainwindow_tests ${CMAKE_CURRENT_LIST_DIR}/mainwindow_test.cpp)
target_link_libraries(korvalis_updater_mainwindow_tests PRIVATE korvalis_updater_window GTest::gtest)
add_test(NAME updater_mainwindow COMMAND korvalis_updater_mainwindow_tests)
set_tests_properties(updater_mainwindow PROPERTIES
  LABELS "unit;gui" ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
