# The report dialog: the sheet that sets up the PDF network report, gathers
# the network setup and renders off the GUI thread, and writes the file.

tervanquil_app_area(TervanquilReportViews
  SOURCES
    include/TervanquilApp/Report/ReportSheet.hpp
    src/Report/ReportSheet.cpp
  LIBRARIES TervanquilAppReport)

tervanquil_app_widget_tests(TervanquilReportViewsTests
  SOURCES tests/Report/ReportSheetTests.cpp
  LIBRARIES TervanquilReportViews)
# The written PDF is read back with poppler's tools where scripts/setup put them.
target_compile_definitions(TervanquilReportViewsTests PRIVATE
  TERVANQUIL_PDFINFO="$<IF:$<BOOL:${TERVANQUIL_PDFINFO}>,${TERVANQUIL_PDFINFO},>"
  TERVANQUIL_PDFTOTEXT="$<IF:$<BOOL:${TERVANQUIL_PDFTOTEXT}>,${TERVANQUIL_PDFTOTEXT},>")

# Pictures of the sheet for scripts/screenshots; not a test.
add_executable(TervanquilReportScreenshots tests/Report/ReportScreenshots.cpp)
tervanquil_test_only(TervanquilReportScreenshots)
target_link_libraries(TervanquilReportScreenshots PRIVATE TervanquilReportViews TervanquilAppShell)
target_include_directories(TervanquilReportScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
