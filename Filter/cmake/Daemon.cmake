# TervanquilFilterCore: the daemon's own code apart from the netfilter source;
# the tervanquil-filter program and the tests link it.

if(NOT TARGET PkgConfig::SODIUM)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()

add_library(TervanquilFilterCore STATIC
  src/AuditToken.cpp
  src/MakeFlow.cpp
  src/PackageIndex.cpp
  src/ProcessInspector.cpp
  src/ProcFS.cpp
  src/SimulatedFlowSource.cpp
)
target_include_directories(TervanquilFilterCore
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(TervanquilFilterCore
  PUBLIC TervanquilCore
  PRIVATE PkgConfig::SODIUM)

tervanquil_add_tests(NAME TervanquilFilterTests
  SOURCES
    tests/AuditTokenTests.cpp
    tests/MakeFlowTests.cpp
    tests/PackageIndexTests.cpp
    tests/ProcessInspectorTests.cpp
    tests/SimulatedFlowSourceTests.cpp
  LIBRARIES TervanquilFilterCore)
target_include_directories(TervanquilFilterTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
