# The destination test ("Test a destination") and TLS inspection sections
# that close the Network section's column: Qt widgets over the live probes of
# TervanquilAppNetwork, which run off the GUI thread.

tervanquil_app_area(TervanquilLiveTestViews
  SOURCES
    include/TervanquilApp/NetworkViews/LiveTestSection.hpp
    include/TervanquilApp/NetworkViews/TLSSection.hpp
    src/NetworkViews/LiveTestSection.cpp
    src/NetworkViews/TLSSection.cpp
  LIBRARIES TervanquilAppNetwork)

tervanquil_app_widget_tests(TervanquilLiveTestViewsTests
  SOURCES
    tests/NetworkViews/LiveTestSectionTests.cpp
    tests/NetworkViews/TLSSectionTests.cpp
  LIBRARIES TervanquilLiveTestViews)

# Pictures of both sections after a run, for scripts/screenshots; not a test.
add_executable(TervanquilLiveTestsScreenshots tests/NetworkViews/LiveTestsScreenshots.cpp)
tervanquil_test_only(TervanquilLiveTestsScreenshots)
target_link_libraries(TervanquilLiveTestsScreenshots
  PRIVATE TervanquilLiveTestViews TervanquilNetworkViews TervanquilAppShell)
target_include_directories(TervanquilLiveTestsScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
