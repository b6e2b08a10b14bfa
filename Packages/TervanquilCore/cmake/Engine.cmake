# The filter engine: decision state and clock, payloads between filter and
# application, and the managed-policy reader. Unlock codes live in
# TervanquilUnlock, which the engine links for its Base64 and key handling;
# property lists are read by the core's one libplist bridge (Network/).

target_sources(TervanquilCore PRIVATE
  src/Engine/ManagedPolicy.cpp
  src/Engine/MonotonicClock.cpp
  src/Engine/FilterRuntime.cpp
  src/Engine/PromptRequest.cpp
  src/Engine/BlockNotice.cpp
  src/Engine/FilterStatus.cpp
)
target_link_libraries(TervanquilCore PUBLIC TervanquilUnlock)

tervanquil_add_tests(NAME TervanquilEngineTests
  SOURCES
    tests/Engine/ManagedPolicyTests.cpp
    tests/Engine/FilterRuntimeTests.cpp
    tests/Engine/FilterRuntimeConcurrencyTests.cpp
    tests/Engine/PromptRequestTests.cpp
    tests/Engine/FilterStatusTests.cpp
  LIBRARIES TervanquilCore)

tervanquil_add_benchmark(NAME TervanquilEngineBench
  SOURCES bench/FilterRuntimeBench.cpp
  LIBRARIES TervanquilCore)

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
    LIBRARIES TervanquilCore)
  target_compile_options(TervanquilEngineTSanTests PRIVATE -fsanitize=thread -g)
  target_compile_definitions(TervanquilEngineTSanTests PRIVATE TERVANQUIL_UNDER_TSAN)
  target_link_options(TervanquilEngineTSanTests PRIVATE -fsanitize=thread)
endif()
