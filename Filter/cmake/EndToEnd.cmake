# The running daemon end to end: the programs the demo and the tests start
# (a client, an echo and DNS server, a prompt responder), the end-to-end
# tests of the built tervanquil-filter and its benchmark. None is installed.

add_executable(tervanquil-probe tests/Daemon/Probe.cpp)
tervanquil_test_only(tervanquil-probe)
target_link_libraries(tervanquil-probe PRIVATE PkgConfig::LDNS)

add_executable(tervanquil-demo-server tests/Daemon/DemoServer.cpp)
tervanquil_test_only(tervanquil-demo-server)
target_link_libraries(tervanquil-demo-server PRIVATE PkgConfig::LDNS)

add_executable(tervanquil-prompt-responder tests/Daemon/PromptResponder.cpp)
tervanquil_test_only(tervanquil-prompt-responder)
target_link_libraries(tervanquil-prompt-responder PRIVATE TervanquilAppCore Threads::Threads)

# The daemon's own fragment declares tervanquil-filter at the end of this
# directory (deferred), so whether it exists is asked at that point too.
# Without it the tests skip.
function(tervanquil_use_daemon_harness target)
  add_dependencies(${target} tervanquil-probe tervanquil-demo-server)
  set(filter "")
  if(TARGET tervanquil-filter)
    add_dependencies(${target} tervanquil-filter)
    set(filter "$<TARGET_FILE:tervanquil-filter>")
  endif()
  target_compile_definitions(${target} PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="${filter}"
    TERVANQUIL_PROBE_EXECUTABLE="$<TARGET_FILE:tervanquil-probe>"
    TERVANQUIL_DEMO_SERVER_EXECUTABLE="$<TARGET_FILE:tervanquil-demo-server>"
    TERVANQUIL_FILTER_UNIT="${PROJECT_SOURCE_DIR}/packaging/tervanquil-filter.service.in")
endfunction()

tervanquil_add_tests(NAME TervanquilDaemonEndToEndTests
  SOURCES
    tests/Daemon/DaemonEndToEndTests.cpp
    tests/Daemon/DaemonRulesTests.cpp
    tests/Daemon/DaemonProtocolsTests.cpp
    tests/Daemon/DaemonFloodTests.cpp
    tests/Daemon/DaemonSystemNamesTests.cpp
    tests/Daemon/DaemonUnknownProgramTests.cpp
    tests/Daemon/DaemonPortReuseTests.cpp
    tests/Daemon/DaemonUnaskedAnswersTests.cpp
    tests/Daemon/DaemonHarness.cpp
    tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilAppCore)
cmake_language(DEFER CALL tervanquil_use_daemon_harness TervanquilDaemonEndToEndTests)

# The daemon's service and log against a hostile client and without a journal.
tervanquil_add_tests(NAME TervanquilDaemonServiceTests
  SOURCES
    tests/Daemon/DaemonServiceTests.cpp
    tests/Daemon/DaemonLogTextTests.cpp
    tests/Daemon/DaemonHarness.cpp
    tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilAppCore)
target_include_directories(TervanquilDaemonServiceTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)
# What a local user may preload into the installed application to call the
# daemon and read nothing; the application itself, to run it as installed.
add_library(tervanquil-unread-calls MODULE tests/Daemon/UnreadCalls.c)
tervanquil_test_only(tervanquil-unread-calls)
add_dependencies(TervanquilDaemonServiceTests tervanquil-unread-calls)
target_compile_definitions(TervanquilDaemonServiceTests PRIVATE
  TERVANQUIL_UNREAD_CALLS="$<TARGET_FILE:tervanquil-unread-calls>"
  TERVANQUIL_INSTALLED_APPLICATION="${CMAKE_INSTALL_FULL_BINDIR}/tervanquil")
# The application is declared after this directory: asked at the end of all.
function(tervanquil_daemon_service_application)
  if(TARGET tervanquil)
    add_dependencies(TervanquilDaemonServiceTests tervanquil)
    target_compile_definitions(TervanquilDaemonServiceTests PRIVATE TERVANQUIL_APPLICATION="$<TARGET_FILE:tervanquil>")
  else()
    target_compile_definitions(TervanquilDaemonServiceTests PRIVATE TERVANQUIL_APPLICATION="")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tervanquil_daemon_service_application)
cmake_language(DEFER CALL tervanquil_use_daemon_harness TervanquilDaemonServiceTests)

tervanquil_add_benchmark(NAME TervanquilDaemonBench
  SOURCES bench/DaemonBench.cpp tests/Daemon/DaemonHarness.cpp tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilAppCore GTest::gtest)
if(TARGET TervanquilDaemonBench)
  cmake_language(DEFER CALL tervanquil_use_daemon_harness TervanquilDaemonBench)
  # The program the benchmark copies to a new file for each connection of a
  # program never seen; outside bench/, which holds only benchmarks.
  add_executable(tervanquil-bench-connect bench/FreshConnect.cpp)
  tervanquil_test_only(tervanquil-bench-connect)
  add_dependencies(TervanquilDaemonBench tervanquil-bench-connect)
  target_compile_definitions(TervanquilDaemonBench PRIVATE
    TERVANQUIL_BENCH_CONNECT_EXECUTABLE="$<TARGET_FILE:tervanquil-bench-connect>")
endif()
