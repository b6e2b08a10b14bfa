# The network setup probe: what stands between programs and the network on
# this computer, read from the system's tools and files. No Qt, so the command
# line and the window areas can both use it.
add_library(TervanquilAppNetwork STATIC src/Network/NetworkProbe.cpp)
target_include_directories(TervanquilAppNetwork PUBLIC include)
target_link_libraries(TervanquilAppNetwork PUBLIC TervanquilCore OrvCore)

tervanquil_add_tests(NAME TervanquilAppNetworkTests
  SOURCES tests/Network/NetworkProbeTests.cpp
  LIBRARIES TervanquilAppNetwork)
target_compile_definitions(TervanquilAppNetworkTests PRIVATE
  NETWORK_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/Network/fixtures")
target_include_directories(TervanquilAppNetworkTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/OrvCore/tests)
