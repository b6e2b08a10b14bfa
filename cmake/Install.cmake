# What `cmake --install` (and the Debian package, which uses the same rules)
# puts where. Every path a program or the unit carries is derived from the
# install prefix here, so the daemon, the unit that starts it and the client
# the daemon admits agree with each other whatever the prefix.

# systemd reads units under /usr/lib and /usr/local/lib as well as /lib; a
# prefix-relative directory keeps staged installs (DESTDIR, packaging) inside
# the prefix.
set(TERVANQUIL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the filter's systemd unit is installed, relative to the prefix unless absolute")

install(TARGETS tervanquil-filter RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tervanquil tervanquil-unlock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tervanquil-pac RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tervanquil)

set(TERVANQUIL_FILTER_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/tervanquil-filter")
configure_file(${PROJECT_SOURCE_DIR}/packaging/tervanquil-filter.service.in
  ${PROJECT_BINARY_DIR}/packaging/tervanquil-filter.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tervanquil-filter.service
  DESTINATION ${TERVANQUIL_SYSTEMD_UNIT_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.kestrelmoor.tervanquil.policy
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)

# What an administrator needs beside the programs: the guide, the profile's
# keys and an example profile ("Show Admin Files", `tervanquil --cli admin`).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/Admin/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tervanquil/Admin)
