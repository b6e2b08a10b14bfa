# The filter engine: decision state and clock, payloads between filter and
# application, and the managed-policy reader. Unlock codes live in
# TervanquilUnlock, which the engine links for its Base64 and key handling.

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

target_sources(TervanquilCore PRIVATE
  src/Engine/PropertyList.cpp
  src/Engine/ManagedPolicy.cpp
  src/Engine/MonotonicClock.cpp
  src/Engine/FilterRuntime.cpp
  src/Engine/PromptRequest.cpp
  src/Engine/BlockNotice.cpp
  src/Engine/FilterStatus.cpp
)
target_link_libraries(TervanquilCore PUBLIC TervanquilUnlock PRIVATE PkgConfig::PLIST)

tervanquil_add_tests(NAME TervanquilEngineTests
  SOURCES
    tests/Engine/PropertyListTests.cpp
    tests/Engine/ManagedPolicyTests.cpp
    tests/Engine/FilterRuntimeTests.cpp
    tests/Engine/FilterRuntimeConcurrencyTests.cpp
    tests/Engine/PromptRequestTests.cpp
    tests/Engine/FilterStatusTests.cpp
  LIBRARIES TervanquilCore PkgConfig::PLIST)

tervanquil_add_benchmark(NAME TervanquilEngineBench
  SOURCES bench/FilterRuntimeBench.cpp
  LIBRARIES TervanquilCore)

# The flow callbacks decide on many threads while the coordinator writes, so
# the decision state's concurrency test also runs under ThreadSanitizer: the
# core as it stands here, built once more with the sanitizer, and that test.
option(TERVANQUIL_TSAN "Run the decision-state concurrency test under ThreadSanitizer" ON)
if(TERVANQUIL_TSAN)
  get_target_property(_engine_core_sources TervanquilCore SOURCES)
  get_target_property(_engine_core_libraries TervanquilCore LINK_LIBRARIES)
  add_library(TervanquilCoreTSan STATIC ${_engine_core_sources})
  target_include_directories(TervanquilCoreTSan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(TervanquilCoreTSan PUBLIC ${_engine_core_libraries})
  target_compile_options(TervanquilCoreTSan PUBLIC -fsanitize=thread -g)
  target_link_options(TervanquilCoreTSan PUBLIC -fsanitize=thread)

  tervanquil_add_tests(NAME TervanquilEngineTSanTests
    SOURCES tests/Engine/FilterRuntimeConcurrencyTests.cpp
    LIBRARIES TervanquilCoreTSan)
endif()
