# Where the session's autostart entry goes for an install prefix, as
# GNUInstallDirs maps the configuration directory: /etc/xdg/autostart for
# the /usr prefix, <prefix>/etc/xdg/autostart for any other. Read when
# installing and when packaging (not when configuring), so a package made
# from a build for another prefix puts the entry, and marks it a conffile,
# where that package's prefix wants it.
function(tervanquil_autostart_entry prefix out)
  if(prefix STREQUAL "/usr")
    set(${out} "/etc/xdg/autostart/tervanquil.desktop" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/etc/xdg/autostart/tervanquil.desktop" PARENT_SCOPE)
  endif()
endfunction()
