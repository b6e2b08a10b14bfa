# The rule store, the history store, rule-set files, the rule simulation and
# the known-applications catalogue join TervanquilCore from here.

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

target_sources(TervanquilCore PRIVATE
  src/Model/RuleStore.cpp
  src/Model/RuleSimulation.cpp
  src/Model/KnownApp.cpp
  src/Model/ApplicationRules.cpp
  src/Model/RuleSet.cpp
  src/Records/HistoryStore.cpp)
target_link_libraries(TervanquilCore PRIVATE PkgConfig::PLIST)

tervanquil_add_tests(NAME TervanquilStoresTests
  SOURCES
    tests/Model/RuleStoreTests.cpp
    tests/Model/RuleSimulationTests.cpp
    tests/Model/KnownAppTests.cpp
    tests/Model/RuleSetTests.cpp
    tests/Network/PropertyListWriterTests.cpp
    tests/Records/HistoryStoreTests.cpp
  LIBRARIES TervanquilCore PkgConfig::PLIST)

tervanquil_add_benchmark(NAME TervanquilStoresBench
  SOURCES bench/HistoryStoreBench.cpp
  LIBRARIES TervanquilCore)
