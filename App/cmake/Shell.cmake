# Shell area of the application: start-up, the windows by identifier, the
# tray icon and its menu, the main window with the mode picker, the About
# window and the first-start notice; and the `tervanquil` executable, which
# runs the command line without any of this when asked to.

tervanquil_app_area(TervanquilAppShell
  SOURCES
    src/Shell/AboutWindow.cpp
    src/Shell/LaunchArguments.cpp
    src/Shell/RiskNotice.cpp
    src/Shell/SingleInstance.cpp
    src/Shell/TervanquilApp.cpp
    src/Shell/TrayMenu.cpp
    src/Shell/WindowRegistry.cpp
    src/MainWindow/MainWindow.cpp
    src/MainWindow/ModeItems.cpp
    include/TervanquilApp/MainWindow/MainWindow.hpp
    include/TervanquilApp/MainWindow/ModeItems.hpp
    include/TervanquilApp/Shell/RiskNotice.hpp
    include/TervanquilApp/Shell/SingleInstance.hpp
    include/TervanquilApp/Shell/TervanquilApp.hpp
    include/TervanquilApp/Shell/TrayMenu.hpp
    include/TervanquilApp/Shell/WindowRegistry.hpp
  LIBRARIES AppShellKit ManagedConfigKit TervanquilAppSettings Qt6::Network)

# `tervanquil --cli` must run without a display: the command line comes
# first in main and touches nothing of Qt.
add_executable(tervanquil src/Shell/main.cpp)
target_link_libraries(tervanquil PRIVATE TervanquilCLI TervanquilAppShell TervanquilAppPrompt TervanquilAppSettings
  TervanquilAppCatalog TervanquilAppApplications TervanquilAppConnections TervanquilAppRules TervanquilAppRuleEditor TervanquilAppInstaller
  TervanquilReportViews TervanquilNetworkViews TervanquilLiveTestViews)

# The program itself is installed with the others (cmake/Install.cmake).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tervanquil.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${tervanquil_icon}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Started with every desktop session, without a window: in Ask mode the
# filter's questions need the application running from login on. Where it
# goes is decided at install time (cmake/AutostartPath.cmake).
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/AutostartPath.cmake\")
  tervanquil_autostart_entry(\"\${CMAKE_INSTALL_PREFIX}\" tervanquil_autostart)
  get_filename_component(tervanquil_autostart_dir \"\${tervanquil_autostart}\" DIRECTORY)
  file(INSTALL DESTINATION \"\${tervanquil_autostart_dir}\" TYPE FILE RENAME tervanquil.desktop
       FILES \"${PROJECT_SOURCE_DIR}/packaging/tervanquil-autostart.desktop\")
")

tervanquil_app_widget_tests(TervanquilShellTests
  SOURCES
    tests/Shell/LaunchArgumentsTests.cpp
    tests/Shell/TrayMenuTests.cpp
    tests/Shell/SingleInstanceTests.cpp
    tests/Shell/TervanquilAppTests.cpp
    tests/MainWindow/ModeItemsTests.cpp
    tests/MainWindow/MainWindowTests.cpp
  LIBRARIES TervanquilAppShell)

# The windows on an X server with a window manager: where the manager puts
# them. Skipped without xvfb-run or openbox.
add_executable(TervanquilShellWindowsX11Test tests/Shell/WindowsUnderX11.cpp)
tervanquil_test_only(TervanquilShellWindowsX11Test)
target_link_libraries(TervanquilShellWindowsX11Test PRIVATE TervanquilAppShell Qt6::Test GTest::gtest)
add_test(NAME ShellWindowsUnderX11
  COMMAND sh -c [[
for tool in xvfb-run openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Skipped: $tool is not installed"; exit 77; }
done
exec xvfb-run -a -s '-screen 0 1280x800x24' sh -c 'openbox >/dev/null 2>&1 & manager=$!; sleep 1; "$0"; status=$?; kill $manager; exit $status' "$0"
]] $<TARGET_FILE:TervanquilShellWindowsX11Test>)
set_tests_properties(ShellWindowsUnderX11 PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The real executable under Xvfb: the demo snapshot of the main window.
tervanquil_add_tests(NAME TervanquilSnapshotTests
  SOURCES tests/Shell/SnapshotTests.cpp
  LIBRARIES OrvCore)
add_dependencies(TervanquilSnapshotTests tervanquil)
target_compile_definitions(TervanquilSnapshotTests PRIVATE TERVANQUIL_EXECUTABLE="$<TARGET_FILE:tervanquil>")
target_include_directories(TervanquilSnapshotTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The shell against the real filter daemon in development mode.
if(TARGET tervanquil-filter)
  tervanquil_app_widget_tests(TervanquilShellEndToEndTests
    SOURCES tests/Shell/ShellAgainstFilterTests.cpp
    LIBRARIES TervanquilAppShell)
  add_dependencies(TervanquilShellEndToEndTests tervanquil-filter)
  target_compile_definitions(TervanquilShellEndToEndTests PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  target_include_directories(TervanquilShellEndToEndTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)

  # The real executable and filter on an X display of the test's own with
  # openbox, as an ordinary user (Xvfb, openbox and xdotool; skipped without).
  tervanquil_add_tests(NAME TervanquilApplicationOnDesktopTests
    SOURCES tests/Shell/ApplicationOnDesktopTests.cpp
    LIBRARIES TervanquilBase)
  add_dependencies(TervanquilApplicationOnDesktopTests tervanquil tervanquil-filter)
  target_compile_definitions(TervanquilApplicationOnDesktopTests PRIVATE
    TERVANQUIL_EXECUTABLE="$<TARGET_FILE:tervanquil>"
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  target_include_directories(TervanquilApplicationOnDesktopTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

# The main window with the filter's warnings, for scripts/screenshots.
add_executable(TervanquilMainWindowScreenshots tests/MainWindow/MainWindowScreenshots.cpp)
tervanquil_test_only(TervanquilMainWindowScreenshots)
target_link_libraries(TervanquilMainWindowScreenshots PRIVATE TervanquilAppShell)
target_include_directories(TervanquilMainWindowScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The Connections and Network sections in real windows on an X server with
# openbox: the pointer's double-click and the Details toggle, and what the
# sections and the report say once the real filter (development mode) has
# stopped. Skipped without xvfb-run or openbox.
if(TARGET tervanquil-filter)
  add_executable(TervanquilSectionsX11Test tests/Widgets/WidgetTestsMain.cpp
    tests/Connections/ConnectionsUnderX11.cpp tests/Connections/LooksUnderX11.cpp tests/NetworkViews/StoppedFilterUnderX11.cpp)
  tervanquil_test_only(TervanquilSectionsX11Test)
  target_link_libraries(TervanquilSectionsX11Test PRIVATE TervanquilAppConnections TervanquilAppRules TervanquilReportViews
    TervanquilAppPrompt TervanquilAppShell Qt6::Test
    GTest::gtest Threads::Threads)
  target_include_directories(TervanquilSectionsX11Test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)
  target_compile_definitions(TervanquilSectionsX11Test PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  add_dependencies(TervanquilSectionsX11Test tervanquil-filter)
  add_test(NAME SectionsUnderX11
    COMMAND sh -c [[
for tool in xvfb-run openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Skipped: $tool is not installed"; exit 77; }
done
exec xvfb-run -a -s '-screen 0 1280x800x24' sh -c 'openbox >/dev/null 2>&1 & manager=$!; until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.1; done; QT_QPA_PLATFORM=xcb "$0"; status=$?; kill $manager; exit $status' "$0"
]] $<TARGET_FILE:TervanquilSectionsX11Test>)
  set_tests_properties(SectionsUnderX11 PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

# The Network section under the main window's bar once the filter stopped,
# for scripts/screenshots; not a test.
add_executable(TervanquilStoppedFilterScreenshots tests/NetworkViews/StoppedFilterScreenshots.cpp)
tervanquil_test_only(TervanquilStoppedFilterScreenshots)
target_link_libraries(TervanquilStoppedFilterScreenshots PRIVATE TervanquilAppShell TervanquilNetworkViews)
target_include_directories(TervanquilStoppedFilterScreenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
