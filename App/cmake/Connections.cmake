# Connections area of the application: the Connections section, the window of
# one connection, the export and the rule preview.
tervanquil_app_area(TervanquilAppConnections
  SOURCES
    include/TervanquilApp/Connections/ConnectionDetailWindow.hpp
    include/TervanquilApp/Connections/ConnectionExporter.hpp
    include/TervanquilApp/Connections/ConnectionsTableModel.hpp
    include/TervanquilApp/Connections/ConnectionsView.hpp
    include/TervanquilApp/Connections/FilterHelp.hpp
    include/TervanquilApp/Connections/PathStages.hpp
    include/TervanquilApp/Connections/ResultCard.hpp
    include/TervanquilApp/Connections/RulePreview.hpp
    include/TervanquilApp/Connections/ViewPreferences.hpp
    src/Connections/ConnectionDetailWindow.cpp
    src/Connections/ConnectionExporter.cpp
    src/Connections/ConnectionRules.cpp
    src/Connections/ConnectionTexts.cpp
    src/Connections/ConnectionsTableModel.cpp
    src/Connections/ConnectionsView.cpp
    src/Connections/FilterHelp.cpp
    src/Connections/PathStages.cpp
    src/Connections/ResultCard.cpp
    src/Connections/RulePreview.cpp
    src/Connections/ViewPreferences.cpp
  LIBRARIES TervanquilNetworkViews TervanquilAppPrompt)

tervanquil_app_widget_tests(TervanquilAppConnectionsTests
  SOURCES
    tests/Connections/ConnectionTextsTests.cpp
    tests/Connections/ConnectionsTableModelTests.cpp
    tests/Connections/ConnectionsViewTests.cpp
    tests/Connections/ConnectionExporterTests.cpp
    tests/Connections/RulePreviewTests.cpp
    tests/Connections/ConnectionDetailWindowTests.cpp
  LIBRARIES TervanquilAppConnections)

# Not run by ctest: scripts/bench runs what is in build/bench.
tervanquil_add_benchmark(NAME TervanquilConnectionsBench
  SOURCES bench/ConnectionsBench.cpp
  LIBRARIES TervanquilAppConnections)
if(TARGET TervanquilConnectionsBench)
  target_include_directories(TervanquilConnectionsBench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
add_executable(TervanquilConnectionsFrameTime bench/ConnectionsFrameTime.cpp)
tervanquil_only_when_testing(TervanquilConnectionsFrameTime)
target_link_libraries(TervanquilConnectionsFrameTime PRIVATE TervanquilAppConnections)
target_include_directories(TervanquilConnectionsFrameTime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_target_properties(TervanquilConnectionsFrameTime PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")

# Draws the section's windows from the demo data (scripts/screenshots-connections).
add_executable(TervanquilConnectionsScreenshots tests/Connections/ConnectionsScreenshots.cpp)
tervanquil_test_only(TervanquilConnectionsScreenshots)
target_link_libraries(TervanquilConnectionsScreenshots PRIVATE TervanquilAppConnections)
target_include_directories(TervanquilConnectionsScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
