# The command-line mode: `tervanquil --cli <command>`, which runs one command
# against the filter without a display and without any of the window code.

add_library(TervanquilCLI STATIC
  src/CLI/CLIArguments.cpp
  src/CLI/CLIJSON.cpp
  src/CLI/CLIDispatcher.cpp
  src/CLI/FilterCommands.cpp
  src/CLI/CLIRunner.cpp)
target_include_directories(TervanquilCLI PUBLIC include)
target_link_libraries(TervanquilCLI PUBLIC TervanquilCore OrvCore PlatformKit Threads::Threads)

tervanquil_add_tests(NAME TervanquilCLITests
  SOURCES
    tests/CLI/CLIArgumentsTests.cpp
    tests/CLI/CLIJSONTests.cpp
    tests/CLI/CLIDispatcherTests.cpp
    tests/CLI/FilterCommandsTests.cpp
    tests/CLI/CLIRunnerTests.cpp
  LIBRARIES TervanquilCLI)
