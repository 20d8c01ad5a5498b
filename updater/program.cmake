# KorvalisUpdater: the update flow (Qt-free), its window, and the program.
add_library(korvalis_updater_flow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updateflow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packagecheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webupdateengine.cpp)
target_include_directories(korvalis_updater_flow PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvalis_updater_flow PUBLIC korvalis_webupdate korvalis_platform)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(korvalis_updater_window STATIC ${CMAKE_CURRENT_LIST_DIR}/frm_MainWindow.cpp)
target_link_libraries(korvalis_updater_window PUBLIC korvalis_updater_flow korvalis_webupdate_ui Qt6::Widgets)

add_executable(KorvalisUpdater
  ${CMAKE_CURRENT_LIST_DIR}/KorvalisUpdater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flowsystem.cpp)
target_link_libraries(KorvalisUpdater PRIVATE
  korvalis_updater_window korvalis_zipinstall korvalis_common Qt6::Widgets)
set_target_properties(KorvalisUpdater PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${KORVALIS_DIST_DIR}
  WIN32_EXECUTABLE ON)
