# Tests of the updater flow (fakes and loopback, no display), its window
# (offscreen) and the real KorvalisUpdater program.
add_executable(korvalis_updater_flow_tests ${CMAKE_CURRENT_LIST_DIR}/updateflow_test.cpp)
target_link_libraries(korvalis_updater_flow_tests PRIVATE
  korvalis_updater_flow korvalis_testsupport GTest::gtest_main)
gtest_discover_tests(korvalis_updater_flow_tests TEST_PREFIX "updater_flow." PROPERTIES LABELS unit
  DISCOVERY_TIMEOUT 30)

# One CTest test: listing the tests would have to start Qt.
add_executable(korvalis_updater_mainwindow_tests ${CMAKE_CURRENT_LIST_DIR}/mainwindow_test.cpp)
target_link_libraries(korvalis_updater_mainwindow_tests PRIVATE korvalis_updater_window GTest::gtest)
add_test(NAME updater_mainwindow COMMAND korvalis_updater_mainwindow_tests)
set_tests_properties(updater_mainwindow PROPERTIES
  LABELS "unit;gui" ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)

# The real program against loopback servers on the first compiled-in
# discovery address (a fixed port), with a stub client. It kills processes
# named like the client, so it holds both locks.
if(TARGET KorvalisUpdater)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::korvalis_flowtest_minizip)
    pkg_check_modules(korvalis_flowtest_minizip REQUIRED IMPORTED_TARGET minizip)
  endif()
  add_executable(korvalis_updater_stub_client ${CMAKE_CURRENT_LIST_DIR}/updater_binary_stub.cpp)
  add_executable(korvalis_updater_binary_tests ${CMAKE_CURRENT_LIST_DIR}/updater_binary_test.cpp)
  target_link_libraries(korvalis_updater_binary_tests PRIVATE
    korvalis_platform korvalis_testsupport korvalis_config PkgConfig::korvalis_flowtest_minizip GTest::gtest_main)
  target_compile_definitions(korvalis_updater_binary_tests PRIVATE
    KORVALIS_UPDATER_PATH="$<TARGET_FILE:KorvalisUpdater>"
    KORVALIS_STUB_CLIENT_PATH="$<TARGET_FILE:korvalis_updater_stub_client>")
  add_dependencies(korvalis_updater_binary_tests KorvalisUpdater korvalis_updater_stub_client)
  foreach(_case InstallsTheSignedUpdateRecordsItAndStartsTheClient SecondInstanceEndsAtOnceAndDoesNothing)
    add_test(NAME updater_binary.${_case}
      COMMAND korvalis_updater_binary_tests --gtest_filter=UpdaterBinary.${_case})
    set_tests_properties(updater_binary.${_case} PROPERTIES
      LABELS "e2e;gui" TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      RESOURCE_LOCK "korvalis_ports;korvalis_processes")
  endforeach()
endif()
