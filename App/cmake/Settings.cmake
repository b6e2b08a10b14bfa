# Settings area of the application: the settings keys, the push of the
# filter's settings on every (re)connection, and the settings window's form.

tervanquil_app_area(TervanquilAppSettings
  SOURCES
    include/TervanquilApp/Settings/ProfileWatch.hpp
    include/TervanquilApp/Settings/SettingsView.hpp
    src/Settings/ProfileWatch.cpp
    src/Settings/SettingsKeys.cpp
    src/Settings/PushSettings.cpp
    src/Settings/SettingsView.cpp
  LIBRARIES ManagedConfigKit AppShellKit)

tervanquil_app_widget_tests(TervanquilAppSettingsTests
  SOURCES
    tests/Settings/SettingsTests.cpp
  LIBRARIES TervanquilAppSettings)

# Pushed settings read back from the real filter daemon in development mode.
if(TARGET tervanquil-filter)
  target_sources(TervanquilAppSettingsTests PRIVATE tests/Settings/SettingsAgainstFilterTests.cpp)
  add_dependencies(TervanquilAppSettingsTests tervanquil-filter)
  target_compile_definitions(TervanquilAppSettingsTests PRIVATE
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  target_include_directories(TervanquilAppSettingsTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)
endif()
