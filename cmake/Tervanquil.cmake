# tervanquil_test_only(<target>...)
# Tests and test tools are compiled without debug information and with light
# optimisation: debug information doubles the cost of the template-heavy test
# sources, -O2 adds a fifth more, and nobody steps through CI or times a test.
# Without BUILD_TESTING they stay out of the default build.
function(tervanquil_test_only)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -g0 -O1)
    tervanquil_only_when_testing(${target})
  endforeach()
endfunction()

# tervanquil_only_when_testing(<target>...)
# Tests, benchmarks and the tools they run are built by default only with
# BUILD_TESTING; without it they can still be built by name.
function(tervanquil_only_when_testing)
  if(NOT BUILD_TESTING)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tervanquil_batch_sources(<target>)
# The sources of one test executable share their heavy headers (Qt, asio, the
# JSON library): compiled in batches, those are parsed once per batch.
function(tervanquil_batch_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
endfunction()

# tervanquil_compile_alone(<files>...)
# Test sources whose file-local helpers or using-directives clash with a
# neighbour's in a batch; called from the directory that lists them.
function(tervanquil_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tervanquil_add_tests(NAME <target> SOURCES <files...> LIBRARIES <libs...>)
# One GoogleTest executable per package; each test case becomes a CTest test.
function(tervanquil_add_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tervanquil_test_only(${T_NAME})
  tervanquil_batch_sources(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TERVANQUIL_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    TERVANQUIL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# tervanquil_add_benchmark(NAME <target> SOURCES <files...> LIBRARIES <libs...>)
# Benchmarks are built with the project and run by scripts/bench, never by ctest.
function(tervanquil_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  tervanquil_only_when_testing(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBRARIES} benchmark::benchmark Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# tervanquil_add_fuzz_project(<name> <binary> <build-dir-variable>)
# A fuzz target needs libFuzzer, which comes with clang, while the project
# compiler may be g++: the package's fuzz/ folder is a small project of its
# own built with clang++. Sets <build-dir-variable> to where <binary> is
# built, or to empty when fuzzing is off or clang++ is missing; the caller
# adds the ctest run (label "fuzz", so `ctest -LE fuzz` leaves it out).
option(TERVANQUIL_FUZZ "Build the fuzz targets with clang and run them in ctest" ${BUILD_TESTING})
function(tervanquil_add_fuzz_project name binary outvar)
  set(${outvar} "" PARENT_SCOPE)
  if(NOT TERVANQUIL_FUZZ)
    return()
  endif()
  if(NOT TERVANQUIL_CLANGXX)
    message(STATUS "${name}: clang++ not found, ${binary} is not built")
    return()
  endif()
  include(ExternalProject)
  set(build "${CMAKE_CURRENT_BINARY_DIR}/fuzz")
  set(arguments -DCMAKE_CXX_COMPILER=${TERVANQUIL_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if(CCACHE_PROGRAM)
    list(APPEND arguments -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
  endif()
  ExternalProject_Add(${name}
    SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/fuzz"
    BINARY_DIR "${build}"
    CMAKE_ARGS ${arguments}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${build}/${binary}")
  set(${outvar} "${build}" PARENT_SCOPE)
endfunction()
