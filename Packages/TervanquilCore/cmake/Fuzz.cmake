# The property-list bridge's fuzz target, run by ctest for a bounded time,
# seeded with the property lists among the test fixtures.
tervanquil_add_fuzz_project(TervanquilCoreFuzz PropertyListFuzz fuzz_build)
if(fuzz_build)
  # The seeds are copied out of the fixtures; new inputs go to the build tree.
  set(fixtures "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME TervanquilCore.PropertyListFuzz
    COMMAND sh -c "mkdir -p \"$1/corpus\" \"$1/seeds\" && cp \"$2\"/engine/*.plist \"$2\"/network/*.bplist \"$2\"/network/*.xml \"$1/seeds/\" && exec \"$0\" -max_total_time=20 -timeout=10 -rss_limit_mb=1024 \"$1/corpus\" \"$1/seeds\""
            "${fuzz_build}/PropertyListFuzz" "${fuzz_build}" "${fixtures}")
  set_tests_properties(TervanquilCore.PropertyListFuzz PROPERTIES TIMEOUT 120 LABELS fuzz)
endif()
