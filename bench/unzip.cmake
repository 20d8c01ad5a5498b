# Installing a large package against Info-ZIP unzip. Run by hand; not a test.
find_package(ZLIB REQUIRED)
add_executable(unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
target_link_libraries(unzip_bench PRIVATE korvalis_zipinstall PkgConfig::korvalis_minizip ZLIB::ZLIB)
