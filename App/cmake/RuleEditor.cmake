# The rule editor: the form's values, validity and saved rules (RuleDraft),
# and the sheet that shows them (RuleEditorDialog, openRuleEditor).

tervanquil_app_area(TervanquilAppRuleEditor
  SOURCES
    include/TervanquilApp/RuleEditor/RuleDraft.hpp
    include/TervanquilApp/RuleEditor/RuleEditorDialog.hpp
    src/RuleEditor/RuleDraft.cpp
    src/RuleEditor/RuleEditorDialog.cpp)

tervanquil_app_widget_tests(TervanquilAppRuleEditorTests
  SOURCES
    tests/RuleEditor/RuleDraftTests.cpp
    tests/RuleEditor/RuleEditorDialogTests.cpp
  LIBRARIES TervanquilAppRuleEditor)

# Pictures of the editor for scripts/screenshots; not a test.
add_executable(TervanquilRuleEditorScreenshots tests/RuleEditor/RuleEditorScreenshots.cpp)
tervanquil_test_only(TervanquilRuleEditorScreenshots)
target_link_libraries(TervanquilRuleEditorScreenshots PRIVATE TervanquilAppRuleEditor TervanquilAppShell)
target_include_directories(TervanquilRuleEditorScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
