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
