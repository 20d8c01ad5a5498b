# KorvalisUpdater: the update flow (Qt-free) and the program around it.
add_library(korvalis_updater_flow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updateflow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packagecheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webupdateengine.cpp)
target_include_directories(korvalis_updater_flow PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvalis_updater_flow PUBLIC korvalis_webupdate korvalis_platform)
