# The web update engine (Qt-free) and its Qt info dialog.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::korvalis_libsodium)
  pkg_check_modules(korvalis_libsodium REQUIRED IMPORTED_TARGET GLOBAL libsodium)
endif()

add_library(korvalis_webupdate STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mxWebUpdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signatureverifier.cpp)
target_include_directories(korvalis_webupdate PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvalis_webupdate
  PUBLIC korvalis_common korvalis_platform
  PRIVATE PkgConfig::korvalis_libsodium)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(korvalis_webupdate_ui STATIC ${CMAKE_CURRENT_LIST_DIR}/mxWebUpdateInfo.cpp)
set_target_properties(korvalis_webupdate_ui PROPERTIES AUTOMOC ON)
target_link_libraries(korvalis_webupdate_ui PUBLIC korvalis_webupdate Qt6::Widgets)
