# Run paths of installed binaries for a relocatable install: libraries look
# beside themselves (libCorvidaLib needs its sibling libraries), programs look
# in the library folder relative to their own. Off: no run path at all, for
# packages installed under a system prefix.
set(CORVIDA_LIBRARY_RPATH "")
set(CORVIDA_PROGRAM_RPATH "")
if(CORVIDA_RELOCATABLE)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    # Absolute folders do not move with the prefix: point at them as given.
    set(CORVIDA_PROGRAM_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH corvida_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(CORVIDA_PROGRAM_RPATH "$ORIGIN/${corvida_bin_to_lib}")
  endif()
  set(CORVIDA_LIBRARY_RPATH "$ORIGIN")
endif()
set(CMAKE_INSTALL_RPATH "${CORVIDA_LIBRARY_RPATH}")
