# TervanquilNetwork: the network inventory and path diagnosis (Network/):
# the property-list bridge, parsers of system data and tool output, the
# inventory, and the models of the live and TLS tests. The parsers take texts
# and bytes only, so any platform adapter can feed them.

tervanquil_core_layer(Network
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
target_link_libraries(TervanquilNetwork
  PUBLIC TervanquilModel
  PRIVATE PkgConfig::PLIST PkgConfig::ICU PkgConfig::SODIUM)

tervanquil_add_tests(NAME TervanquilNetworkTests
  SOURCES
    tests/Network/PropertyListWriterTests.cpp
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
  LIBRARIES TervanquilNetwork)
tervanquil_compile_alone(tests/Network/TLSInspectionTests.cpp)
