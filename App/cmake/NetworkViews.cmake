# Network views area of the application: the network model the views share,
# the Network section with its tables, and the path of one connection.
tervanquil_app_area(TervanquilNetworkViews
  SOURCES
    include/TervanquilApp/NetworkViews/InventoryTables.hpp
    include/TervanquilApp/NetworkViews/NetworkModel.hpp
    include/TervanquilApp/NetworkViews/NetworkView.hpp
    include/TervanquilApp/NetworkViews/PathData.hpp
    include/TervanquilApp/NetworkViews/PathViews.hpp
    src/NetworkViews/InventoryTables.cpp
    src/NetworkViews/NetworkModel.cpp
    src/NetworkViews/NetworkView.cpp
    src/NetworkViews/PathData.cpp
    src/NetworkViews/PathViews.cpp
  LIBRARIES TervanquilAppNetwork)

tervanquil_app_widget_tests(TervanquilNetworkViewsTests
  SOURCES
    tests/NetworkViews/NetworkModelTests.cpp
    tests/NetworkViews/NetworkViewTests.cpp
    tests/NetworkViews/PathViewsTests.cpp
  LIBRARIES TervanquilNetworkViews)
