# TervanquilUnlock: issuing and checking helpdesk unlock codes (Unlock/). It
# links libsodium and nothing else of the system, so the unlock tool can
# carry it without the rest of the engine.

tervanquil_core_layer(Unlock
  src/Unlock/Base64.cpp
  src/Unlock/Unlock.cpp)
target_link_libraries(TervanquilUnlock PUBLIC PkgConfig::SODIUM)

tervanquil_add_tests(NAME TervanquilUnlockTests
  SOURCES tests/Unlock/UnlockTests.cpp
  LIBRARIES TervanquilUnlock)
