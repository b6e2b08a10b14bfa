# The filter coordinator: booking, prompts, the managed policy in force and
# the helpdesk unlock, on top of the decision state and the two stores.

target_sources(TervanquilCore PRIVATE
  src/Engine/FilterCoordinator.cpp
  src/Engine/FilterCoordinatorBooking.cpp
  src/Engine/FilterCoordinatorPrompts.cpp
  src/Engine/FilterCoordinatorPolicy.cpp
  src/Engine/FilterCoordinatorUnlock.cpp)

tervanquil_add_tests(NAME TervanquilCoordinatorTests
  SOURCES
    tests/Engine/FilterCoordinatorTests.cpp
    tests/Engine/FilterCoordinatorBookingTests.cpp
    tests/Engine/FilterCoordinatorPromptsTests.cpp
    tests/Engine/FilterCoordinatorPolicyTests.cpp
    tests/Engine/FilterCoordinatorUnlockTests.cpp
    tests/Engine/FilterCoordinatorConcurrencyTests.cpp
  LIBRARIES TervanquilCore)
