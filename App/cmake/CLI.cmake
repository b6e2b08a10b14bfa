# The command-line mode: `tervanquil --cli <command>`, which runs one command
# against the filter without a display and without any of the window code.

# What the PDF report shows, from the filter's data: shared by the report
# command and the application's report dialog.
add_library(TervanquilAppReport STATIC src/Report/ReportMaker.cpp)
target_include_directories(TervanquilAppReport PUBLIC include)
target_link_libraries(TervanquilAppReport PUBLIC TervanquilReport TervanquilAppNetwork TervanquilCore OrvCore)

add_library(TervanquilCLI STATIC
  src/CLI/CLIArguments.cpp
  src/CLI/CLIJSON.cpp
  src/CLI/CLIDispatcher.cpp
  src/CLI/FilterCommands.cpp
  src/CLI/RecordCommands.cpp
  src/CLI/DiagnosticCommands.cpp
  src/CLI/SystemCommands.cpp
  src/CLI/CLIRunner.cpp)
target_include_directories(TervanquilCLI PUBLIC include)
target_link_libraries(TervanquilCLI PUBLIC TervanquilAppCore TervanquilAppNetwork TervanquilAppReport TervanquilCore OrvCore PlatformKit Threads::Threads)

# The executable `tervanquil` itself is defined with the shell (Shell.cmake).

tervanquil_add_tests(NAME TervanquilCLITests
  SOURCES
    tests/CLI/CLIArgumentsTests.cpp
    tests/CLI/CLIJSONTests.cpp
    tests/CLI/CLIDispatcherTests.cpp
    tests/CLI/FilterCommandsTests.cpp
    tests/CLI/RecordCommandsTests.cpp
    tests/CLI/DiagnosticCommandsTests.cpp
    tests/CLI/SystemCommandsTests.cpp
    tests/CLI/CLIRunnerTests.cpp
    tests/CLI/TervanquilExecutableTests.cpp
  LIBRARIES TervanquilCLI)
add_dependencies(TervanquilCLITests tervanquil)
target_compile_definitions(TervanquilCLITests PRIVATE TERVANQUIL_EXECUTABLE="$<TARGET_FILE:tervanquil>"
  TERVANQUIL_BUILT_FILTER="${PROJECT_BINARY_DIR}/Filter/tervanquil-filter")
# The transport's test helpers: a fake filter in a forked child; the
# application's fake filter.
target_include_directories(TervanquilCLITests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The command line against the real filter daemon in development mode.
if(TARGET tervanquil-filter)
  tervanquil_add_tests(NAME TervanquilCLIEndToEndTests
    SOURCES tests/CLI/CLIAgainstFilterTests.cpp
    LIBRARIES TervanquilAppCore TervanquilCore PlatformKit)
  add_dependencies(TervanquilCLIEndToEndTests tervanquil tervanquil-filter)
  target_compile_definitions(TervanquilCLIEndToEndTests PRIVATE
    TERVANQUIL_EXECUTABLE="$<TARGET_FILE:tervanquil>"
    TERVANQUIL_FILTER_EXECUTABLE="$<TARGET_FILE:tervanquil-filter>")
  target_include_directories(TervanquilCLIEndToEndTests PRIVATE ${PROJECT_SOURCE_DIR}/App/tests ${PROJECT_SOURCE_DIR}/Packages/PlatformKit/tests)
endif()
tervanquil_compile_alone(tests/CLI/DiagnosticCommandsTests.cpp)
