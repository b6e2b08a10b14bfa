# The filter engine: decision state and clock, payloads between filter and
# application, and the managed-policy reader. Unlock codes live in
# TervanquilUnlock, which the engine links for its Base64 and key handling.

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

target_sources(TervanquilCore PRIVATE
  src/Engine/PropertyList.cpp
  src/Engine/ManagedPolicy.cpp
)
target_link_libraries(TervanquilCore PUBLIC TervanquilUnlock PRIVATE PkgConfig::PLIST)

tervanquil_add_tests(NAME TervanquilEngineTests
  SOURCES
    tests/Engine/PropertyListTests.cpp
    tests/Engine/ManagedPolicyTests.cpp
  LIBRARIES TervanquilCore PkgConfig::PLIST)
