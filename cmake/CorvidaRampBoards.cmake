include_guard(GLOBAL)

# corvida_ramp_boards(OUT options...): the virtual-board launcher's options
# with "--pattern ramp" put before each board's own, so its boards show the
# counting ramp (for tests that check every byte against pattern_byte())
# unless their options choose another picture. The launcher's default
# picture is the sensor's scene.
function(corvida_ramp_boards out)
  set(result --pattern ramp)
  foreach(option IN LISTS ARGN)
    list(APPEND result ${option})
    if(option STREQUAL "--board")
      list(APPEND result --pattern ramp)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
