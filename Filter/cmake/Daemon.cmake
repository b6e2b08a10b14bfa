# TervanquilFilterCore: the daemon's own code apart from the netfilter source;
# the tervanquil-filter program and the tests link it.

add_library(TervanquilFilterCore STATIC
  src/ActiveSession.cpp
  src/AuditToken.cpp
  src/CaptureControl.cpp
  src/DaemonArguments.cpp
  src/DataDirectory.cpp
  src/DeviceTag.cpp
  src/ExitWatcher.cpp
  src/FilterContext.cpp
  src/FilterDataProvider.cpp
  src/FilterShutdown.cpp
  src/FilterLog.cpp
  src/FilterXPCService.cpp
  src/FlowFile.cpp
  src/FlowIds.cpp
  src/MakeFlow.cpp
  src/NoticeSender.cpp
  src/PolicyInForce.cpp
  src/PrintingBooking.cpp
  src/ProcessInspector.cpp
  src/ProcFS.cpp
  src/SimulatedFlowSource.cpp
  src/XPCPrompter.cpp
  src/XPCSession/Session.cpp
  src/XPCSession/Registration.cpp
  src/XPCSession/ModeAndPolicy.cpp
  src/XPCSession/Rules.cpp
  src/XPCSession/History.cpp
  src/XPCSession/Unlock.cpp
  src/XPCSession/Capture.cpp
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
    tests/DaemonArgumentsTests.cpp
    tests/DataDirectoryTests.cpp
    tests/DeviceTagTests.cpp
    tests/ExitWatcherTests.cpp
    tests/FilterContextTests.cpp
    tests/FilterExecutableTests.cpp
    tests/FilterDataProviderTests.cpp
    tests/FilterLogTests.cpp
    tests/FilterXPCServiceTests.cpp
    tests/FlowFileTests.cpp
    tests/FlowIdsTests.cpp
    tests/MakeFlowTests.cpp
    tests/PackageIndexTests.cpp
    tests/PackageOriginsTests.cpp
    tests/PolicyInForceTests.cpp
    tests/PrintingBookingTests.cpp
    tests/ProcessInspectorTests.cpp
    tests/SimulatedFlowSourceTests.cpp
    tests/XPCPrompterTests.cpp
  LIBRARIES TervanquilFilterCore)
target_include_directories(TervanquilFilterTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The daemon itself. It needs the netfilter flow source, which the netfilter
# fragment defines after this one, so it is declared once both are read.
cmake_language(DEFER CALL tervanquil_add_filter_program)
function(tervanquil_add_filter_program)
  add_executable(tervanquil-filter ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(tervanquil-filter PRIVATE TervanquilFilterCore TervanquilNetfilter Threads::Threads)
  # Outside development mode only this program may connect to the service.
  target_compile_definitions(tervanquil-filter PRIVATE
    TERVANQUIL_INSTALLED_APPLICATION="${CMAKE_INSTALL_FULL_BINDIR}/tervanquil")
  target_compile_definitions(TervanquilFilterTests PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>"
    TERVANQUIL_BUILD_NUMBER_TEXT="${TERVANQUIL_BUILD_NUMBER}"
    TERVANQUIL_VERSION_TEXT="${PROJECT_VERSION}")
  add_dependencies(TervanquilFilterTests tervanquil-filter)
endfunction()
tervanquil_compile_alone(tests/PackageIndexTests.cpp tests/PackageOriginsTests.cpp tests/ProcessInspectorTests.cpp tests/MakeFlowTests.cpp)

tervanquil_add_benchmark(NAME TervanquilFlowPathBench
  SOURCES bench/FlowPathBench.cpp
  LIBRARIES TervanquilFilterCore)
