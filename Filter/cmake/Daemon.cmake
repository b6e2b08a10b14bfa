# TervanquilFilterCore: the daemon's own code apart from the netfilter source;
# the tervanquil-filter program and the tests link it.

if(NOT TARGET PkgConfig::SODIUM)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
if(NOT TARGET PkgConfig::SYSTEMD)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()

add_library(TervanquilFilterCore STATIC
  src/ActiveSession.cpp
  src/AuditToken.cpp
  src/CaptureControl.cpp
  src/DataDirectory.cpp
  src/DeviceTag.cpp
  src/ExitWatcher.cpp
  src/FilterDataProvider.cpp
  src/FilterLog.cpp
  src/FilterXPCService.cpp
  src/MakeFlow.cpp
  src/PackageIndex.cpp
  src/PolicyInForce.cpp
  src/ProcessInspector.cpp
  src/ProcFS.cpp
  src/SimulatedFlowSource.cpp
  src/XPCPrompter.cpp
)
target_include_directories(TervanquilFilterCore
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(TervanquilFilterCore
  PUBLIC TervanquilCore PlatformKit
  PRIVATE PkgConfig::SODIUM PkgConfig::SYSTEMD)

tervanquil_add_tests(NAME TervanquilFilterTests
  SOURCES
    tests/ActiveSessionTests.cpp
    tests/AuditTokenTests.cpp
    tests/CaptureControlTests.cpp
    tests/DataDirectoryTests.cpp
    tests/DeviceTagTests.cpp
    tests/ExitWatcherTests.cpp
    tests/FilterDataProviderTests.cpp
    tests/FilterLogTests.cpp
    tests/FilterXPCServiceTests.cpp
    tests/MakeFlowTests.cpp
    tests/PackageIndexTests.cpp
    tests/PolicyInForceTests.cpp
    tests/ProcessInspectorTests.cpp
    tests/SimulatedFlowSourceTests.cpp
    tests/XPCPrompterTests.cpp
  LIBRARIES TervanquilFilterCore)
target_include_directories(TervanquilFilterTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
