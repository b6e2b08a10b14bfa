# TervanquilReport: the PDF network report over cairo and Pango. A library of
# its own on top of the records, so that the filter never links them.

add_library(TervanquilReport STATIC
  src/Records/ReportPDF.cpp
  src/Records/ReportComposition.cpp
)
target_link_libraries(TervanquilReport
  PUBLIC TervanquilRecords
  PRIVATE PkgConfig::CAIRO PkgConfig::ICU)

# The tests read the PDF back with poppler's tools and fail clearly when
# they are missing. They draw the demo data set, so they link the engine too.
tervanquil_add_tests(NAME TervanquilReportTests
  SOURCES
    tests/Records/ReportWriterTests.cpp
    tests/Records/ReportPDFTests.cpp
  LIBRARIES TervanquilReport TervanquilEngine PkgConfig::CAIRO)
target_include_directories(TervanquilReportTests PRIVATE src/Records)
target_compile_definitions(TervanquilReportTests PRIVATE
  TERVANQUIL_PDFINFO="$<IF:$<BOOL:${TERVANQUIL_PDFINFO}>,${TERVANQUIL_PDFINFO},>"
  TERVANQUIL_PDFTOTEXT="$<IF:$<BOOL:${TERVANQUIL_PDFTOTEXT}>,${TERVANQUIL_PDFTOTEXT},>")
