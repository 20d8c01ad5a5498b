# Unpacking update packages (Qt-free): minizip over zlib.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
if(NOT TARGET PkgConfig::korvalis_minizip)
  pkg_check_modules(korvalis_minizip REQUIRED IMPORTED_TARGET GLOBAL minizip)
endif()

add_library(korvalis_zipinstall STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zipinstall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zipinstall.h)
target_include_directories(korvalis_zipinstall PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvalis_zipinstall PRIVATE korvalis_common PkgConfig::korvalis_minizip ZLIB::ZLIB)
