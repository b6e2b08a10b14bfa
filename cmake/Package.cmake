# The Debian package: `cpack -G DEB` in the build tree (or `ninja package`).
# CPack's DEB generator rather than a debian/ tree: the package is made from
# the very install rules `cmake --install` uses, so there is no second list
# of files and paths to keep in step, and dpkg-shlibdeps still works out the
# library dependencies.
#
# The package installs under the prefix the programs were built for, because
# the daemon compiles in where the application it admits lives. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for a package to install on Debian.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian package: prefix is ${CMAKE_INSTALL_PREFIX}; configure with "
    "-DCMAKE_INSTALL_PREFIX=/usr for a package that installs into /usr")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TERVANQUIL_DEBIAN_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Kestrelmoor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TERVANQUIL_BUILD_NUMBER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application firewall for Linux")
set(CPACK_PACKAGE_DESCRIPTION
  "Tervanquil sees every new outgoing connection of this computer, records which
program opened it and where to, and allows, denies or asks the user. The
package holds the filter daemon and its systemd service, the desktop
application with its command-line mode, and the administrators' unlock tool.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tervanquil maintainers <tervanquil@kestrelmoor.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs need but do not link: the packet-filter rules go in
# through iptables-restore; Qt draws the application's SVG icon through its
# SVG plug-in; gpgv verifies, as apt does, which archives are the
# distribution's (without it no program is). Recommended: polkit asks for the administrator; curl fetches
# proxy auto-configuration scripts (without it the path leaves the script's
# answer unknown); xdg-open shows a saved file's folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables, libqt6svg6, gpgv")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd, curl, xdg-utils")
# The scripts find a running filter by the path the package installs it to.
foreach(script postinst prerm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in"
    "${PROJECT_BINARY_DIR}/packaging/debian/${script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/packaging/debian/postinst"
  "${PROJECT_BINARY_DIR}/packaging/debian/prerm"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The conffiles list follows the prefix the package is made for.
configure_file("${PROJECT_SOURCE_DIR}/cmake/PackageConffiles.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/debian/conffiles.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/packaging/debian/conffiles.cmake")
include(CPack)

# Builds the package from this build tree into a directory of its own and
# checks what it holds; skipped (77) without dpkg-deb. With lintian it makes
# the package twice (the second for /usr) and took over 300 s on a loaded
# machine.
add_test(NAME DebianPackage
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/tests/check-package.sh
    ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_PREFIX}
    ${CMAKE_INSTALL_FULL_SBINDIR}/tervanquil-filter ${CMAKE_INSTALL_FULL_BINDIR})
set_tests_properties(DebianPackage PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 900)
