# Installer area of the application: the filter controller, which enables,
# starts, stops and disables the packaged filter service through systemd,
# approved by an administrator through polkit.

tervanquil_app_area(TervanquilAppInstaller
  SOURCES
    include/TervanquilApp/Installer/FilterController.hpp
    include/TervanquilApp/Installer/SystemdFilterService.hpp
    src/Installer/FilterController.cpp
    src/Installer/SystemdFilterService.cpp)
# The daemon the package installs: compared with the running one to tell
# whether starting must restart it.
target_compile_definitions(TervanquilAppInstaller PUBLIC
  TERVANQUIL_INSTALLED_FILTER="${CMAKE_INSTALL_FULL_SBINDIR}/tervanquil-filter")

tervanquil_app_widget_tests(TervanquilAppInstallerTests
  SOURCES
    tests/Installer/FilterControllerTests.cpp
    tests/Installer/SystemdFilterServiceTests.cpp
  LIBRARIES TervanquilAppInstaller)
tervanquil_compile_alone(tests/Installer/SystemdFilterServiceTests.cpp)
