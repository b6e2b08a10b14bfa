# The files a user takes away: connection export (CSV, JSON) with the network
# summary, and the demo data set that stands in for a live filter. Joins the
# TervanquilCore library defined by Core.cmake.

target_sources(TervanquilCore PRIVATE
  src/Records/TimeZone.cpp
  src/Records/NetworkSummary.cpp
  src/Records/DemoData.cpp
)

find_program(TERVANQUIL_PYTHON3 python3)

tervanquil_add_tests(NAME TervanquilExportsTests
  SOURCES
    tests/Records/ConnectionExportFormatsTests.cpp
    tests/Records/NetworkSummaryTests.cpp
    tests/Records/DemoDataTests.cpp
  LIBRARIES TervanquilCore)
target_compile_definitions(TervanquilExportsTests PRIVATE
  TERVANQUIL_PYTHON3="$<IF:$<BOOL:${TERVANQUIL_PYTHON3}>,${TERVANQUIL_PYTHON3},>")
