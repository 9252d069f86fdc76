# Files for the installed tools beside the programs: man pages, bash
# completion and the udev rule that lets ordinary users open the boards.
set(CORVIDA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed, relative to the prefix (udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")
set(CORVIDA_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
  "Where the bash completion is installed, relative to the prefix")

if(CORVIDA_BUILD_TOOLS)
  # The pages name the installed folders of this build.
  set(CORVIDA_VERSION ${PROJECT_VERSION})
  set(CORVIDA_DATADIR ${CMAKE_INSTALL_FULL_DATADIR})
  get_filename_component(CORVIDA_UDEVDIR "${CMAKE_INSTALL_PREFIX}/${CORVIDA_UDEV_RULES_DIR}" DIRECTORY)
  set(CORVIDA_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/${CORVIDA_SYSTEMD_UNIT_DIR}")
  set(pages corvida)
  if(TARGET corvida-vboard)
    list(APPEND pages corvida-vboard)
  endif()
  set(serve_page "")
  if(TARGET corvida-serve)
    list(APPEND pages corvida-serve)
    set(serve_page ${CMAKE_CURRENT_BINARY_DIR}/man/corvida-serve.1.gz)
  endif()
  set(compressed "")
  foreach(page IN LISTS pages)
    configure_file(docs/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 @ONLY)
    # Compressed without a name or time stamp, so that packages are reproducible.
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz
      COMMAND gzip -9nf -k ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1
      VERBATIM)
    list(APPEND compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${compressed})
  # The server's page goes with the server's package.
  list(REMOVE_ITEM compressed ${serve_page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  if(serve_page)
    install(FILES ${serve_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT serve)
  endif()
  install(FILES dist/bash-completion/corvida DESTINATION ${CORVIDA_BASH_COMPLETION_DIR} COMPONENT tools)
  install(FILES dist/udev/60-corvida.rules DESTINATION ${CORVIDA_UDEV_RULES_DIR} COMPONENT tools)

  # The pages describe, and the completion offers, every command and option
  # that the programs' --help texts name (the programs run on the build
  # machine).
  if(CORVIDA_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    set(vboard "")
    if(TARGET corvida-vboard)
      set(vboard $<TARGET_FILE:corvida-vboard>)
    endif()
    set(serve "")
    if(TARGET corvida-serve)
      set(serve $<TARGET_FILE:corvida-serve>)
    endif()
    add_test(NAME man_pages_complete
      COMMAND sh ${PROJECT_SOURCE_DIR}/docs/man/check-man-pages.sh $<TARGET_FILE:corvida> "${vboard}"
              ${CMAKE_CURRENT_BINARY_DIR}/man "${serve}")
    set_tests_properties(man_pages_complete PROPERTIES LABELS unit)
    # The completion offers every command and option of the tool.
    find_program(CORVIDA_BASH bash)
    if(CORVIDA_BASH)
      add_test(NAME bash_completion_complete
        COMMAND ${CORVIDA_BASH} ${PROJECT_SOURCE_DIR}/dist/bash-completion/check-completion.sh $<TARGET_FILE:corvida>)
      set_tests_properties(bash_completion_complete PROPERTIES LABELS unit)
    endif()
  endif()
endif()
