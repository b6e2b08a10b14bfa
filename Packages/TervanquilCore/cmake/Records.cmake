# TervanquilRecords: the connection records (Records/): the history store,
# capture files, the filter-expression language and the held list, and the
# files a user takes away: connection export (CSV, JSON) with the network
# summary.

tervanquil_core_layer(Records
  src/Records/HistoryStore.cpp
  src/Records/HistoryLine.cpp
  src/Records/Pcapng.cpp
  src/Records/CaptureRequest.cpp
  src/Records/CaptureSession.cpp
  src/Records/ConnectionFilterParser.cpp
  src/Records/ConnectionFilterEvaluation.cpp
  src/Records/TimeZone.cpp
  src/Records/NetworkSummary.cpp
  src/Records/ConnectionExport.cpp
)
target_link_libraries(TervanquilRecords
  PUBLIC TervanquilNetwork
  PRIVATE PkgConfig::ICU)

tervanquil_add_tests(NAME TervanquilRecordsTests
  SOURCES
    tests/Records/HistoryStoreTests.cpp
    tests/Records/HistoryLineTests.cpp
    tests/Records/PcapngTests.cpp
    tests/Records/CaptureRequestTests.cpp
    tests/Records/CaptureSessionTests.cpp
    tests/Records/ConnectionFilterParserTests.cpp
    tests/Records/ConnectionFilterEvaluationTests.cpp
    tests/Records/HeldListTests.cpp
    tests/Records/ConnectionExportTests.cpp
    tests/Records/ConnectionExportFormatsTests.cpp
    tests/Records/NetworkSummaryTests.cpp
  LIBRARIES TervanquilRecords)
target_compile_definitions(TervanquilRecordsTests PRIVATE
  TERVANQUIL_TSHARK="$<IF:$<BOOL:${TERVANQUIL_TSHARK}>,${TERVANQUIL_TSHARK},>"
  TERVANQUIL_PYTHON3="$<IF:$<BOOL:${TERVANQUIL_PYTHON3}>,${TERVANQUIL_PYTHON3},>")

tervanquil_add_benchmark(NAME TervanquilStoresBench
  SOURCES bench/HistoryStoreBench.cpp
  LIBRARIES TervanquilRecords)
tervanquil_compile_alone(tests/Records/PcapngTests.cpp tests/Records/CaptureRequestTests.cpp tests/Records/CaptureSessionTests.cpp)
