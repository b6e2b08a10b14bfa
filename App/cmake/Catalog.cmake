# Catalog area of the application: the known-applications catalogue and the
# Applications section that shows it.
#
#   TervanquilAppCatalog       the catalogue: running programs from /proc and
#                              the desktop entries, the filter's counts, the
#                              file known-apps.json
#   TervanquilAppApplications  the Applications section over the catalogue
#                              and the filter model

tervanquil_app_area(TervanquilAppCatalog
  SOURCES
    include/TervanquilApp/Catalog/AppCatalog.hpp
    src/Catalog/AppCatalog.cpp
    src/Catalog/KnownAppsFile.cpp
    src/Catalog/RunningPrograms.cpp)

tervanquil_app_area(TervanquilAppApplications
  SOURCES
    include/TervanquilApp/Applications/ApplicationsView.hpp
    src/Applications/ApplicationsTableModel.hpp
    src/Applications/ApplicationsTableModel.cpp
    src/Applications/ApplicationsView.cpp
  LIBRARIES TervanquilAppCatalog)

tervanquil_app_widget_tests(TervanquilAppCatalogTests
  SOURCES
    tests/Catalog/AppCatalogTests.cpp
    tests/Catalog/RunningProgramsTests.cpp
    tests/Applications/ApplicationsViewTests.cpp
  LIBRARIES TervanquilAppApplications)
target_include_directories(TervanquilAppCatalogTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)

# The section against the real filter daemon in development mode.
if(TARGET tervanquil-filter)
  tervanquil_app_widget_tests(TervanquilAppApplicationsEndToEndTests
    SOURCES tests/Applications/ApplicationsAgainstFilterTests.cpp
    LIBRARIES TervanquilAppApplications)
  add_dependencies(TervanquilAppApplicationsEndToEndTests tervanquil-filter)
  target_compile_definitions(TervanquilAppApplicationsEndToEndTests PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  target_include_directories(TervanquilAppApplicationsEndToEndTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)
endif()
tervanquil_compile_alone(tests/Applications/ApplicationsViewTests.cpp)
