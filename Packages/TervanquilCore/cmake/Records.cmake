# The connection records: capture files, the filter-expression language and
# the held list. Joins the TervanquilCore library defined by Core.cmake.

if(NOT TARGET PkgConfig::ICU)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
endif()

target_sources(TervanquilCore PRIVATE
  src/Records/Pcapng.cpp
  src/Records/CaptureRequest.cpp
  src/Records/CaptureSession.cpp
  src/Records/ConnectionFilterParser.cpp
  src/Records/ConnectionFilterEvaluation.cpp
)
target_link_libraries(TervanquilCore PRIVATE PkgConfig::ICU)

# tshark reads the capture files back in the tests; they fail clearly when
# it is missing.
find_program(TERVANQUIL_TSHARK tshark)

tervanquil_add_tests(NAME TervanquilRecordsTests
  SOURCES
    tests/Records/PcapngTests.cpp
    tests/Records/CaptureRequestTests.cpp
    tests/Records/CaptureSessionTests.cpp
    tests/Records/ConnectionFilterParserTests.cpp
    tests/Records/ConnectionFilterEvaluationTests.cpp
    tests/Records/HeldListTests.cpp
  LIBRARIES TervanquilCore)
target_compile_definitions(TervanquilRecordsTests PRIVATE
  TERVANQUIL_TSHARK="$<IF:$<BOOL:${TERVANQUIL_TSHARK}>,${TERVANQUIL_TSHARK},>")
