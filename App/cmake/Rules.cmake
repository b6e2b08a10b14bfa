# Rules area of the application: the Rules section, the standard presets and
# the rule-file import and export.
tervanquil_app_area(TervanquilAppRules
  SOURCES
    include/TervanquilApp/Rules/RuleFileDialogs.hpp
    include/TervanquilApp/Rules/RuleFiles.hpp
    include/TervanquilApp/Rules/RulesTableModel.hpp
    include/TervanquilApp/Rules/RulesView.hpp
    include/TervanquilApp/Rules/StandardRule.hpp
    src/Rules/RuleFileDialogs.cpp
    src/Rules/RuleFiles.cpp
    src/Rules/RulesTableModel.cpp
    src/Rules/RulesView.cpp
    src/Rules/StandardRule.cpp
  LIBRARIES AppShellKit)

tervanquil_app_widget_tests(TervanquilAppRulesTests
  SOURCES
    tests/Rules/RuleFilesTests.cpp
    tests/Rules/RulesViewTests.cpp
    tests/Rules/StandardRuleTests.cpp
  LIBRARIES TervanquilAppRules)

# The section against the real filter daemon in development mode.
if(TARGET tervanquil-filter)
  tervanquil_app_widget_tests(TervanquilAppRulesEndToEndTests
    SOURCES tests/Rules/RulesViewAgainstFilterTests.cpp
    LIBRARIES TervanquilAppRules)
  add_dependencies(TervanquilAppRulesEndToEndTests tervanquil-filter)
  target_compile_definitions(TervanquilAppRulesEndToEndTests PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
endif()

# Pictures of the import summary for scripts/screenshots; not a test.
add_executable(TervanquilRuleImportScreenshots tests/Rules/RuleImportScreenshots.cpp)
tervanquil_test_only(TervanquilRuleImportScreenshots)
target_link_libraries(TervanquilRuleImportScreenshots PRIVATE TervanquilAppRules TervanquilAppShell GTest::gtest)
target_include_directories(TervanquilRuleImportScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
