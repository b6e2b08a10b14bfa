# The running daemon end to end: the programs the demo and the tests start
# (a client, an echo and DNS server, a prompt responder), the end-to-end
# tests of the built tervanquil-filter and its benchmark. None is installed.

if(NOT TARGET PkgConfig::LDNS)
  pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
endif()

add_executable(tervanquil-probe tests/Daemon/Probe.cpp)
target_link_libraries(tervanquil-probe PRIVATE PkgConfig::LDNS)

add_executable(tervanquil-demo-server tests/Daemon/DemoServer.cpp)
target_link_libraries(tervanquil-demo-server PRIVATE PkgConfig::LDNS)

add_executable(tervanquil-prompt-responder tests/Daemon/PromptResponder.cpp)
target_link_libraries(tervanquil-prompt-responder PRIVATE TervanquilCLI Threads::Threads)

# The daemon comes with its own fragment; until it is built the tests skip.
set(tervanquil_e2e_programs tervanquil-probe tervanquil-demo-server)
set(tervanquil_e2e_filter "")
if(TARGET tervanquil-filter)
  list(APPEND tervanquil_e2e_programs tervanquil-filter)
  set(tervanquil_e2e_filter "$<TARGET_FILE:tervanquil-filter>")
endif()

function(tervanquil_use_daemon_harness target)
  add_dependencies(${target} ${tervanquil_e2e_programs})
  target_compile_definitions(${target} PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="${tervanquil_e2e_filter}"
    TERVANQUIL_PROBE_EXECUTABLE="$<TARGET_FILE:tervanquil-probe>"
    TERVANQUIL_DEMO_SERVER_EXECUTABLE="$<TARGET_FILE:tervanquil-demo-server>")
endfunction()

tervanquil_add_tests(NAME TervanquilDaemonEndToEndTests
  SOURCES
    tests/Daemon/DaemonEndToEndTests.cpp
    tests/Daemon/DaemonHarness.cpp
    tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilAppCore)
tervanquil_use_daemon_harness(TervanquilDaemonEndToEndTests)

tervanquil_add_benchmark(NAME TervanquilDaemonBench
  SOURCES bench/DaemonBench.cpp tests/Daemon/DaemonHarness.cpp tests/Netfilter/NamespaceFixture.cpp
  LIBRARIES TervanquilNetfilter TervanquilAppCore GTest::gtest)
if(TARGET TervanquilDaemonBench)
  tervanquil_use_daemon_harness(TervanquilDaemonBench)
endif()
