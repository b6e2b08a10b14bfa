# TervanquilModel: the connection and rule model. Values and pure functions
# (JSON coding, dates, addresses, flows, rules, the matcher, the per-mode
# decision with the lifeline, connection records, descriptions), and the
# rule store, the rule simulation and the known-applications catalogue.

tervanquil_core_layer(Model
  src/Model/JSONWriter.cpp
  src/Model/JSONCoding.cpp
  src/Model/ISODate.cpp
  src/Model/UUID.cpp
  src/Model/IPAddress.cpp
  src/Model/Transport.cpp
  src/Model/ProcessIdentity.cpp
  src/Model/Destination.cpp
  src/Model/Flow.cpp
  src/Model/Rule.cpp
  src/Model/Reason.cpp
  src/Model/RuleMatcher.cpp
  src/Model/RuleIndex.cpp
  src/Model/FilterMode.cpp
  src/Model/Lifeline.cpp
  src/Model/FilterEngine.cpp
  src/Model/ConnectionRecord.cpp
  src/Model/PromptAnswer.cpp
  src/Model/AppCounters.cpp
  src/Model/TervanquilIPC.cpp
  src/Model/ServiceCatalog.cpp
  src/Model/Descriptions.cpp
  src/Model/RuleStore.cpp
  src/Model/RuleSimulation.cpp
  src/Model/KnownApp.cpp
  src/Model/ApplicationRules.cpp
)
# PlatformKit for the inter-process operations' mapping to the transport's values
# (XPCOperations); the transport knows nothing of the model.
target_link_libraries(TervanquilModel
  PUBLIC TervanquilBase OrvCore PlatformKit nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::SODIUM PkgConfig::ICU)

tervanquil_add_tests(NAME TervanquilModelTests
  SOURCES
    tests/Model/JSONWriterTests.cpp
    tests/Model/JSONCodingTests.cpp
    tests/Model/IPAddressTests.cpp
    tests/Model/FlowTests.cpp
    tests/Model/RuleTests.cpp
    tests/Model/RuleMatcherTests.cpp
    tests/Model/RuleIndexTests.cpp
    tests/Model/FilterModeTests.cpp
    tests/Model/LifelineTests.cpp
    tests/Model/FilterEngineTests.cpp
    tests/Model/ConnectionRecordTests.cpp
    tests/Model/PromptAnswerTests.cpp
    tests/Model/AppCountersTests.cpp
    tests/Model/TervanquilIPCTests.cpp
    tests/Model/ServiceCatalogTests.cpp
    tests/Model/DescriptionsTests.cpp
    tests/Model/RuleStoreTests.cpp
    tests/Model/RuleSimulationTests.cpp
    tests/Model/KnownAppTests.cpp
  LIBRARIES TervanquilModel)

# The built-in rules name the package that ships Tervanquil's programs.
set_source_files_properties(src/Model/RuleStore.cpp PROPERTIES
  COMPILE_DEFINITIONS "TERVANQUIL_DEBIAN_PACKAGE=\"${TERVANQUIL_DEBIAN_PACKAGE}\"")
