# The network inventory and path diagnosis (Network/): parsers of system data
# and tool output, the inventory, and the models of the live and TLS tests.
# The parsers take texts and bytes only, so any platform adapter can feed them.

pkg_check_modules(NETWORK_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(NETWORK_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

target_sources(TervanquilCore PRIVATE
  src/Network/TextScan.cpp
  src/Network/PropertyList.cpp
  src/Network/KeyedArchive.cpp
  src/Network/NetworkConfiguration.cpp
  src/Network/NEStore.cpp
  src/Network/SystemExtensionList.cpp
  src/Network/VPNList.cpp
  src/Network/LiveTest.cpp
  src/Network/TLSInspection.cpp
  src/Network/DNSConfiguration.cpp
  src/Network/RouteInfo.cpp
  src/Network/ProxyConfiguration.cpp
  src/Network/NetworkInventory.cpp
  src/Network/PathBuilder.cpp
)
target_link_libraries(TervanquilCore PRIVATE PkgConfig::NETWORK_PLIST PkgConfig::NETWORK_ICU)

tervanquil_add_tests(NAME TervanquilNetworkTests
  SOURCES
    tests/Network/KeyedArchiveTests.cpp
    tests/Network/NEStoreTests.cpp
    tests/Network/ListParserTests.cpp
    tests/Network/LiveTestTests.cpp
    tests/Network/TLSInspectionTests.cpp
    tests/Network/DNSConfigurationTests.cpp
    tests/Network/RouteInfoTests.cpp
    tests/Network/ProxyConfigurationTests.cpp
    tests/Network/NetworkInventoryTests.cpp
    tests/Network/PathBuilderTests.cpp
  LIBRARIES TervanquilCore)
