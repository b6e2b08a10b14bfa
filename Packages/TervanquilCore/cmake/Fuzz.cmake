# The property-list bridge's fuzz target needs libFuzzer, which comes with
# clang; the project compiler may be g++, so the target is a small project of
# its own built with clang. ctest runs it for a bounded time, seeded with the
# property lists among the test fixtures.
option(TERVANQUILCORE_FUZZ "Build the property-list fuzz target with clang and run it in ctest" ON)
find_program(TERVANQUILCORE_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(TERVANQUILCORE_FUZZ AND TERVANQUILCORE_CLANGXX)
  include(ExternalProject)
  set(fuzz_build "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set(fuzz_args -DCMAKE_CXX_COMPILER=${TERVANQUILCORE_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if(CCACHE_PROGRAM)
    list(APPEND fuzz_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
  endif()
  ExternalProject_Add(TervanquilCoreFuzz
    SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/fuzz"
    BINARY_DIR "${fuzz_build}"
    CMAKE_ARGS ${fuzz_args}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${fuzz_build}/PropertyListFuzz")
  # The seeds are copied out of the fixtures; new inputs go to the build tree.
  set(fixtures "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME TervanquilCore.PropertyListFuzz
    COMMAND sh -c "mkdir -p \"$1/corpus\" \"$1/seeds\" && cp \"$2\"/engine/*.plist \"$2\"/network/*.bplist \"$2\"/network/*.xml \"$1/seeds/\" && exec \"$0\" -max_total_time=20 -timeout=10 -rss_limit_mb=1024 \"$1/corpus\" \"$1/seeds\""
            "${fuzz_build}/PropertyListFuzz" "${fuzz_build}" "${fixtures}")
  set_tests_properties(TervanquilCore.PropertyListFuzz PROPERTIES TIMEOUT 120 LABELS fuzz)
elseif(TERVANQUILCORE_FUZZ)
  message(STATUS "TervanquilCore: clang++ not found, the property-list fuzz target is not built")
endif()
