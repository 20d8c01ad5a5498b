# Tests of the web update engine, its signature verifier and its info dialog.
add_executable(korvalis_webupdate_tests
  ${CMAKE_CURRENT_LIST_DIR}/webupdate_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webupdate_versions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webupdate_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signatureverifier_test.cpp)
target_link_libraries(korvalis_webupdate_tests PRIVATE
  korvalis_webupdate korvalis_testsupport PkgConfig::korvalis_libsodium GTest::gtest_main)
gtest_discover_tests(korvalis_webupdate_tests TEST_PREFIX "webupdate." PROPERTIES LABELS net DISCOVERY_TIMEOUT 30)

# One CTest test: discovery would have to start Qt without a platform.
add_executable(korvalis_webupdate_dialog_tests ${CMAKE_CURRENT_LIST_DIR}/webupdate_dialog_test.cpp)
target_link_libraries(korvalis_webupdate_dialog_tests PRIVATE
  korvalis_webupdate_ui korvalis_testsupport GTest::gtest)
add_test(NAME webupdate.dialog COMMAND korvalis_webupdate_dialog_tests)
set_tests_properties(webupdate.dialog PROPERTIES
  LABELS "unit;gui" TIMEOUT 60 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
