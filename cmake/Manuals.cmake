# Manual pages made from the programs' own --help and --version by help2man,
# so a page never says something the program does not (read as UTF-8: the
# texts hold a few characters beyond ASCII); and the package's copyright and
# changelog, where Debian users look for them.
find_program(HELP2MAN help2man)
set(TERVANQUIL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tervanquil")

# tervanquil_manual(<target> <section> <one-line description>)
# A page gains the sections of packaging/man/<target>.h2m.in where there is
# one: what the package, not the program, has to tell (how it is started).
function(tervanquil_manual target section description)
  set(page "${PROJECT_BINARY_DIR}/man/${target}.${section}.gz")
  set(include "${PROJECT_SOURCE_DIR}/packaging/man/${target}.h2m.in")
  set(include_option "")
  set(include_file "")
  if(EXISTS "${include}")
    set(include_file "${PROJECT_BINARY_DIR}/man/${target}.h2m")
    configure_file("${include}" "${include_file}" @ONLY)
    set(include_option "--include=${include_file}")
  endif()
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND sh -c "\"$1\" --no-info --locale=C.utf8 --section=\"$2\" --name=\"$3\" --output=\"$5.tmp\" \${6:+\"$6\"} \"$4\" && gzip -9nc \"$5.tmp\" >\"$5\" && rm -f \"$5.tmp\""
      manual "${HELP2MAN}" "${section}" "${description}" "$<TARGET_FILE:${target}>" "${page}" "${include_option}"
    DEPENDS ${target} ${include_file}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-manual ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()

if(HELP2MAN)
  tervanquil_manual(tervanquil 1 "application firewall: the window, the tray menu and the command line")
  tervanquil_manual(tervanquil-unlock 1 "make unlock keys and answer unlock requests for Tervanquil")
  tervanquil_manual(tervanquil-filter 8 "the Tervanquil filter daemon that decides every outbound connection")
else()
  message(STATUS "help2man not found: the manual pages are not made (scripts/setup installs it)")
endif()

configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
set(changelog "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz")
add_custom_command(OUTPUT "${changelog}"
  COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" changelog "${PROJECT_BINARY_DIR}/packaging/changelog" "${changelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(tervanquil-changelog ALL DEPENDS "${changelog}")
install(FILES "${changelog}" "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${TERVANQUIL_DOC_DIR}")
