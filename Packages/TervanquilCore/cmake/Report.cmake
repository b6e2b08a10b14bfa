# TervanquilReport: the PDF network report over cairo and Pango. A library of
# its own so that the filter, which links TervanquilCore, never links them.

if(NOT TARGET TervanquilCore)
  return()
endif()

pkg_check_modules(REPORT_CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)
if(NOT TARGET PkgConfig::ICU)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
endif()

add_library(TervanquilReport STATIC
  src/Records/ReportPDF.cpp
  src/Records/ReportComposition.cpp
)
target_link_libraries(TervanquilReport
  PUBLIC TervanquilCore
  PRIVATE PkgConfig::REPORT_CAIRO PkgConfig::ICU)

# The tests read the PDF back with poppler's tools and fail clearly when
# they are missing.
find_program(TERVANQUIL_PDFINFO pdfinfo)
find_program(TERVANQUIL_PDFTOTEXT pdftotext)

tervanquil_add_tests(NAME TervanquilReportTests
  SOURCES
    tests/Records/ReportWriterTests.cpp
    tests/Records/ReportPDFTests.cpp
  LIBRARIES TervanquilReport PkgConfig::REPORT_CAIRO)
target_include_directories(TervanquilReportTests PRIVATE src/Records)
target_compile_definitions(TervanquilReportTests PRIVATE
  TERVANQUIL_PDFINFO="$<IF:$<BOOL:${TERVANQUIL_PDFINFO}>,${TERVANQUIL_PDFINFO},>"
  TERVANQUIL_PDFTOTEXT="$<IF:$<BOOL:${TERVANQUIL_PDFTOTEXT}>,${TERVANQUIL_PDFTOTEXT},>")
