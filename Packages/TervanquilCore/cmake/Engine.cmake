# TervanquilEngine: the filter engine (Engine/): decision state and clock,
# payloads between filter and application, the managed-policy reader, the
# rule-set files (CSV, JSON, configuration profile), the demo data set that
# stands in for a live filter, and the coordinator that books every decision
# on top of the rule store and the history store.

tervanquil_core_layer(Engine
  src/Engine/MonotonicClock.cpp
  src/Engine/PromptPolicy.cpp
  src/Engine/PromptRequest.cpp
  src/Engine/BlockNotice.cpp
  src/Engine/FilterStatus.cpp
  src/Engine/FilterRuntime.cpp
  src/Engine/ManagedPolicy.cpp
  src/Engine/ManagedPolicyFile.cpp
  src/Engine/RuleSet.cpp
  src/Engine/RuleSetCSV.cpp
  src/Engine/RuleSetJSON.cpp
  src/Engine/RuleSetProfile.cpp
  src/Engine/DemoData.cpp
  src/Engine/FilterCoordinator.cpp
  src/Engine/FilterCoordinatorBooking.cpp
  src/Engine/FilterCoordinatorPrompts.cpp
  src/Engine/FilterCoordinatorPolicy.cpp
  src/Engine/FilterCoordinatorUnlock.cpp
)
target_link_libraries(TervanquilEngine
  PUBLIC TervanquilRecords TervanquilUnlock
  PRIVATE PkgConfig::SODIUM PkgConfig::ICU)

tervanquil_add_tests(NAME TervanquilEngineTests
  SOURCES
    tests/Engine/ManagedPolicyTests.cpp
    tests/Engine/FilterRuntimeTests.cpp
    tests/Engine/FilterRuntimeConcurrencyTests.cpp
    tests/Engine/PromptPolicyTests.cpp
    tests/Engine/PromptRequestTests.cpp
    tests/Engine/AuditEventTests.cpp
    tests/Engine/FilterStatusTests.cpp
    tests/Engine/RuleSetTests.cpp
    tests/Engine/DemoDataTests.cpp
  LIBRARIES TervanquilEngine PkgConfig::PLIST)

tervanquil_add_tests(NAME TervanquilCoordinatorTests
  SOURCES
    tests/Engine/FilterCoordinatorTests.cpp
    tests/Engine/FilterCoordinatorBookingTests.cpp
    tests/Engine/FilterCoordinatorPromptsTests.cpp
    tests/Engine/FilterCoordinatorPolicyTests.cpp
    tests/Engine/FilterCoordinatorUnlockTests.cpp
    tests/Engine/FilterCoordinatorConcurrencyTests.cpp
  LIBRARIES TervanquilEngine)

tervanquil_add_benchmark(NAME TervanquilEngineBench
  SOURCES bench/FilterRuntimeBench.cpp
  LIBRARIES TervanquilEngine)

# The flow callbacks decide on many threads while the coordinator writes, so
# the decision state's concurrency test also runs under ThreadSanitizer. The
# decision state is compiled into the test with the sanitizer; the linker
# then takes nothing of it from the library, and the rest (the pure ranking
# of rules) comes from the library as it is.
option(TERVANQUIL_TSAN "Run the decision-state concurrency test under ThreadSanitizer" ON)
if(TERVANQUIL_TSAN)
  tervanquil_add_tests(NAME TervanquilEngineTSanTests
    SOURCES
      src/Engine/FilterRuntime.cpp
      tests/Engine/FilterRuntimeConcurrencyTests.cpp
    LIBRARIES TervanquilEngine)
  target_compile_options(TervanquilEngineTSanTests PRIVATE -fsanitize=thread -g)
  target_compile_definitions(TervanquilEngineTSanTests PRIVATE TERVANQUIL_UNDER_TSAN)
  target_link_options(TervanquilEngineTSanTests PRIVATE -fsanitize=thread)
endif()
