# The proxy auto-configuration helper: tervanquil-pac runs a downloaded PAC
# script, foreign code, in a process that can reach nothing (duktape as the
# engine, a seccomp filter and resource limits around it). The application's
# side of it (download, lookups, the helper's answer) is part of the network
# probe's library.
pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

add_library(TervanquilPacHelperCore STATIC
  src/PacHelper/PacHelper.cpp
  src/PacHelper/Prelude.cpp)
target_include_directories(TervanquilPacHelperCore PUBLIC src/PacHelper)
target_link_libraries(TervanquilPacHelperCore PUBLIC PkgConfig::DUKTAPE PkgConfig::SECCOMP)

add_executable(tervanquil-pac src/PacHelper/main.cpp)
target_link_libraries(tervanquil-pac PRIVATE TervanquilPacHelperCore)

target_sources(TervanquilAppNetwork PRIVATE src/PacHelper/PacScript.cpp)
# Installed in the libexec directory (cmake/Install.cmake); a build that is
# not installed uses the helper it built.
target_compile_definitions(TervanquilAppNetwork PRIVATE
  TERVANQUIL_PAC_HELPER="${CMAKE_INSTALL_FULL_LIBEXECDIR}/tervanquil/tervanquil-pac"
  TERVANQUIL_PAC_HELPER_BUILD="$<TARGET_FILE:tervanquil-pac>")
add_dependencies(TervanquilAppNetwork tervanquil-pac)

tervanquil_add_tests(NAME TervanquilPacHelperTests
  SOURCES
    tests/Network/PacHelperTests.cpp
    tests/Network/PacScriptTests.cpp
  LIBRARIES TervanquilAppNetwork TervanquilPacHelperCore)
add_dependencies(TervanquilPacHelperTests tervanquil-pac)
target_compile_definitions(TervanquilPacHelperTests PRIVATE
  TERVANQUIL_PAC_HELPER_BUILD="$<TARGET_FILE:tervanquil-pac>")
target_include_directories(TervanquilPacHelperTests PRIVATE ${PROJECT_SOURCE_DIR}/Packages/OrvCore/tests)
