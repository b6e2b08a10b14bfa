# The network setup probe: what stands between programs and the network on
# this computer, read from the system's tools and files. The live destination
# test and the TLS interception probe, which really try a destination. No Qt,
# so the command line and the window areas can both use them.

# libssl-dev: the TLS handshake and the certificates of the TLS probe
find_package(OpenSSL 3 REQUIRED)

add_library(TervanquilAppNetwork STATIC
  src/Network/NetworkProbe.cpp
  src/Network/Sockets.cpp
  src/Network/TLSProbe.cpp
  src/Network/LiveTestProbe.cpp)
target_include_directories(TervanquilAppNetwork PUBLIC include)
target_link_libraries(TervanquilAppNetwork PUBLIC TervanquilCore OrvCore PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

tervanquil_add_tests(NAME TervanquilAppNetworkTests
  SOURCES
    tests/Network/NetworkProbeTests.cpp
    tests/Network/TLSProbeTests.cpp
    tests/Network/LiveTestProbeTests.cpp
  LIBRARIES TervanquilAppNetwork OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(TervanquilAppNetworkTests PRIVATE
  NETWORK_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/Network/fixtures")
target_include_directories(TervanquilAppNetworkTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/OrvCore/tests)
