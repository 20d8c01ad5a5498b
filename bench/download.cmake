# Package download through the update engine against curl; run by hand.
add_executable(korvalis_download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_link_libraries(korvalis_download_bench PRIVATE korvalis_webupdate korvalis_testsupport)
