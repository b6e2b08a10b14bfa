# TervanquilCore: the connection and rule model (Model/), the engine values
# (Engine/) and the connection records (Records/).

find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

add_library(TervanquilCore STATIC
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
  src/Model/FilterEngine.cpp
  src/Model/TervanquilIPC.cpp
  src/Model/SystemUsers.cpp
  src/Model/CoreLog.cpp
  src/Model/ServiceCatalog.cpp
  src/Model/Descriptions.cpp
  src/Engine/Lifeline.cpp
  src/Engine/PromptAnswer.cpp
  src/Engine/PromptPolicy.cpp
  src/Engine/AppCounters.cpp
  src/Records/ConnectionRecord.cpp
  src/Records/ConnectionFilter.cpp
  src/Records/ConnectionExport.cpp
)
target_include_directories(TervanquilCore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(TervanquilCore
  PUBLIC OrvCore nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::SODIUM PkgConfig::ICU)

# The administrator groups are fixed at build time and looked up by name.
string(REPLACE ";" "," TERVANQUIL_ADMIN_GROUPS_TEXT "${TERVANQUIL_ADMIN_GROUPS}")
set_source_files_properties(src/Model/SystemUsers.cpp PROPERTIES
  COMPILE_DEFINITIONS "TERVANQUIL_ADMIN_GROUPS=\"${TERVANQUIL_ADMIN_GROUPS_TEXT}\"")

tervanquil_add_tests(NAME TervanquilCoreTests
  SOURCES
    tests/Model/JSONWriterTests.cpp
    tests/Model/JSONCodingTests.cpp
    tests/Model/FlowTests.cpp
    tests/Model/RuleTests.cpp
    tests/Model/RuleMatcherTests.cpp
    tests/Model/RuleIndexTests.cpp
    tests/Model/FilterModeTests.cpp
    tests/Model/FilterEngineTests.cpp
    tests/Model/TervanquilIPCTests.cpp
    tests/Model/SystemUsersTests.cpp
    tests/Model/ServiceCatalogTests.cpp
    tests/Model/DescriptionsTests.cpp
    tests/Engine/PromptAnswerTests.cpp
    tests/Engine/AppCountersTests.cpp
    tests/Engine/LifelineTests.cpp
    tests/Records/ConnectionRecordTests.cpp
    tests/Records/ConnectionFilterTests.cpp
    tests/Records/ConnectionExportTests.cpp
  LIBRARIES TervanquilCore)
