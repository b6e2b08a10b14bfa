# Prompt area of the application: the filter's questions, from the responder
# that receives them to the floating panel that asks the user.

tervanquil_app_area(TervanquilAppPrompt
  SOURCES
    include/TervanquilApp/Prompt/ApplicationIcons.hpp
    include/TervanquilApp/Prompt/PromptCenter.hpp
    include/TervanquilApp/Prompt/PromptPanel.hpp
    include/TervanquilApp/Prompt/PromptResponder.hpp
    include/TervanquilApp/Prompt/PromptTexts.hpp
    include/TervanquilApp/Prompt/PromptViews.hpp
    src/Prompt/ApplicationIcons.cpp
    src/Prompt/PromptCenter.cpp
    src/Prompt/PromptPanel.cpp
    src/Prompt/PromptResponder.cpp
    src/Prompt/PromptTexts.cpp
    src/Prompt/PromptViews.cpp
  LIBRARIES TervanquilAppCatalog)
# The panel asks an X11 window manager to show it on every workspace, which
# Qt offers no window flag for.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(TervanquilAppPrompt PRIVATE PkgConfig::XCB)

tervanquil_app_widget_tests(TervanquilAppPromptTests
  SOURCES
    tests/Prompt/PromptCenterTests.cpp
    tests/Prompt/PromptTextsTests.cpp
    tests/Prompt/PromptViewsTests.cpp
  LIBRARIES TervanquilAppPrompt)

# The real panel on an X server with a window manager: the facts offscreen
# cannot show (kept above, not focused, placed, refitted). Skipped without
# xvfb-run or openbox.
add_executable(TervanquilPromptPanelX11Test tests/Prompt/PromptPanelUnderX11.cpp)
tervanquil_test_only(TervanquilPromptPanelX11Test)
set_target_properties(TervanquilPromptPanelX11Test PROPERTIES AUTOMOC ON)
# The rule editor is the sheet a question may come up beside.
target_link_libraries(TervanquilPromptPanelX11Test PRIVATE TervanquilAppPrompt TervanquilAppRuleEditor Qt6::Test
  GTest::gtest Threads::Threads PkgConfig::XCB)
target_include_directories(TervanquilPromptPanelX11Test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_test(NAME PromptPanelUnderX11
  COMMAND sh -c [[
for tool in xvfb-run openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Skipped: $tool is not installed"; exit 77; }
done
# Windows mapped while openbox still starts up may be left unmanaged: it gets
# a second to settle after the display is up.
exec xvfb-run -a -s '-screen 0 1280x800x24' sh -c 'openbox >/dev/null 2>&1 & manager=$!; sleep 1; "$0"; status=$?; kill $manager; exit $status' "$0"
]] $<TARGET_FILE:TervanquilPromptPanelX11Test>)
set_tests_properties(PromptPanelUnderX11 PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The prompt against the real daemon in namespaces of its own (as root), on
# the daemon's end-to-end harness.
if(TARGET tervanquil-filter AND TARGET TervanquilNetfilter)
  tervanquil_app_widget_tests(TervanquilPromptEndToEndTests
    SOURCES
      tests/Prompt/PromptAgainstDaemonTests.cpp
      ${PROJECT_SOURCE_DIR}/Filter/tests/Daemon/DaemonHarness.cpp
      ${PROJECT_SOURCE_DIR}/Filter/tests/Netfilter/NamespaceFixture.cpp
    LIBRARIES TervanquilAppPrompt TervanquilNetfilter)
  tervanquil_use_daemon_harness(TervanquilPromptEndToEndTests)

  # The same with the real application on an X display of the test's own,
  # answered with keys sent to its panel window (needs Xvfb and xdotool).
  tervanquil_add_tests(NAME TervanquilPromptInApplicationTests
    SOURCES
      tests/Prompt/PromptInApplicationTests.cpp
      ${PROJECT_SOURCE_DIR}/Filter/tests/Daemon/DaemonHarness.cpp
      ${PROJECT_SOURCE_DIR}/Filter/tests/Netfilter/NamespaceFixture.cpp
    LIBRARIES TervanquilNetfilter TervanquilAppCore)
  tervanquil_use_daemon_harness(TervanquilPromptInApplicationTests)
  add_dependencies(TervanquilPromptInApplicationTests tervanquil)
  target_compile_definitions(TervanquilPromptInApplicationTests PRIVATE
    TERVANQUIL_APP_EXECUTABLE="$<TARGET_FILE:tervanquil>")
endif()
