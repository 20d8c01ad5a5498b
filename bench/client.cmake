# Start-up benchmark of the game client against a minimal Qt WebEngine browser.
# Built, not registered with CTest: run build/bench/client_start_bench by hand.
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets)

add_executable(client_minimal_browser client_minimal_browser.cpp)
target_link_libraries(client_minimal_browser PRIVATE Qt6::Widgets Qt6::WebEngineWidgets)

add_executable(client_start_bench client_start_bench.cpp)
target_link_libraries(client_start_bench PRIVATE korvalis_testsupport)
target_compile_definitions(client_start_bench PRIVATE
  KORVALIS_CLIENT_EXE="$<TARGET_FILE:Korvalis>"
  KORVALIS_LOADING_HTML="${PROJECT_SOURCE_DIR}/client/loading.html"
  MINIMAL_BROWSER_EXE="$<TARGET_FILE:client_minimal_browser>")
add_dependencies(client_start_bench Korvalis client_minimal_browser)
