# TervanquilUnlock: issuing and checking helpdesk unlock codes. It links
# libsodium and nothing else of the system, so the unlock tool can carry it
# without the rest of the engine.

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(TervanquilUnlock STATIC
  src/Engine/Base64.cpp
  src/Engine/Unlock.cpp)
target_include_directories(TervanquilUnlock PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(TervanquilUnlock PUBLIC PkgConfig::SODIUM)

tervanquil_add_tests(NAME TervanquilUnlockTests
  SOURCES tests/Engine/UnlockTests.cpp
  LIBRARIES TervanquilUnlock)
