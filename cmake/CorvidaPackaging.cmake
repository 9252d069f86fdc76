# Debian packages, one per install component, made by CPack's DEB generator
# (scripts/build-packages.sh configures, builds and runs it). Install rules
# name their component; a component without rules (the Python module or the
# GStreamer element when they are not built) makes no package.
#
#   component      package               contents
#   runtime        libcorvida0           the shared libraries
#   development    libcorvida-dev        headers, .pc files, CMake package, .so links
#   tools          corvida-tools         programs, sample configurations, man pages,
#                                        bash completion, udev rule
#   python         python3-corvida       the Python module
#   gstreamer      gstreamer1.0-corvida  the GStreamer element
#   serve          corvida-serve         `corvida serve` and its systemd unit
#   documentation  corvida-doc           the API reference
#
# Library dependencies are computed by dpkg-shlibdeps; dependencies between
# these packages name the exact version built together.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvida)
set(CPACK_PACKAGE_VENDOR "The Corvida developers")
set(CPACK_PACKAGE_CONTACT "The Corvida developers <corvida@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# libcorvida_bringup links its sibling libraries: dpkg-shlibdeps finds them
# here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/triggers)

# The target's Debian architecture: a cross build packages for its target.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE corvida_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(corvida_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${corvida_deb_arch})
  endif()
endif()

set(corvida_deb_packages
  "runtime:libcorvida0:libs"
  "development:libcorvida-dev:libdevel"
  "tools:corvida-tools:utils"
  "python:python3-corvida:python"
  "gstreamer:gstreamer1.0-corvida:video"
  "serve:corvida-serve:video"
  "documentation:corvida-doc:doc")
foreach(entry IN LISTS corvida_deb_packages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 section)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
endforeach()

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Linux SDK for USB image-sensor camera boards - libraries
Corvida gives applications access to USB image-sensor camera boards: it
finds boards on USB, identifies them, configures the sensor, streams raw or
JPEG frames and runs the boards' Lua control scripts.

This package holds the shared libraries: libCorvidaLib (camera access),
libcorvida_config_parser (camera configuration files), libcorvida_bringup
(opening and configuring a camera from a configuration file),
libcorvida_image (saving frames as image files), libcorvida_group
(several cameras opened, started, triggered and read as one) and
libcorvida_record (recordings of frame sequences).")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Linux SDK for USB image-sensor camera boards - development files
Corvida gives applications access to USB image-sensor camera boards.

This package holds the C and C++ headers, the pkg-config files (corvida,
corvida_config_parser, corvida_bringup, corvida_image, corvida_group, corvida_record) and the CMake package
(find_package(Corvida)).")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Linux SDK for USB image-sensor camera boards - command-line tools
Corvida gives applications access to USB image-sensor camera boards.

This package holds the corvida tool (list, identify, configure and capture
from boards), corvida-vboard (runs a program against virtual boards),
sample camera configurations, manual pages, bash completion and a udev rule
that gives the logged-in user and the group plugdev access to the boards.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Linux SDK for USB image-sensor camera boards - Python 3 module
Corvida gives applications access to USB image-sensor camera boards.

This package holds the Python 3 module.")
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "Linux SDK for USB image-sensor camera boards - GStreamer element
Corvida gives applications access to USB image-sensor camera boards.

This package holds the GStreamer source element for the boards.")
set(CPACK_DEBIAN_SERVE_DESCRIPTION "Linux SDK for USB image-sensor camera boards - network server
Corvida gives applications access to USB image-sensor camera boards.

This package holds corvida serve: RTSP streams of the boards (H.264 or
RTP JPEG), a web viewer with live preview, controls, statistics and stills,
and a JSON control interface, with a systemd unit that runs it as an
unprivileged user.")
set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION "Linux SDK for USB image-sensor camera boards - API reference
Corvida gives applications access to USB image-sensor camera boards.

This package holds the API reference of the C and C++ interface in HTML.")

set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_GSTREAMER_DEPENDS runtime)
set(CPACK_COMPONENT_SERVE_DEPENDS runtime tools)
# What the computed dependencies cannot see: the development files need the
# development files of the libraries that corvida.pc names, the virtual
# board preloads umockdev's library, and the module needs the interpreter
# it was built for and NumPy.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libusb-1.0-0-dev, liblua5.4-dev, libpng-dev")
if(TARGET corvida-vboard)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "umockdev")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
# The elements the server's pipelines are made of.
# (The H.264 parser and openh264enc are in -bad, x264enc in -ugly.)
set(CPACK_DEBIAN_SERVE_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
# gstreamer1.0-nice carries the ICE elements of the WebRTC viewers.
set(CPACK_DEBIAN_SERVE_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-ugly, gstreamer1.0-nice")
# The extension module is built for one Python minor version (its ABI).
if(TARGET corvida_python AND Python3_EXECUTABLE)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2], '%d.%d' % (sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE corvida_python_versions OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(corvida_python_versions MATCHES "^([0-9.]+) ([0-9.]+)$")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${CMAKE_MATCH_1}), python3 (<< ${CMAKE_MATCH_2}), python3-numpy")
  endif()
endif()
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SHLIBDEPS OFF)

# Every package carries the licence and a changelog under
# /usr/share/doc/PACKAGE, as Debian asks. Only for package builds, which
# install under /usr.
option(CORVIDA_DEB_PACKAGING "Install the files the Debian packages need (copyright, changelog)" OFF)
if(CORVIDA_DEB_PACKAGING)
  get_cmake_property(corvida_components COMPONENTS)
  string(TIMESTAMP corvida_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  foreach(entry IN LISTS corvida_deb_packages)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    if(NOT component IN_LIST corvida_components)
      continue()
    endif()
    set(CORVIDA_DEB_PACKAGE ${package})
    set(CORVIDA_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
    set(CORVIDA_DEB_DATE ${corvida_changelog_date})
    set(dir ${PROJECT_BINARY_DIR}/deb-doc/${package})
    configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in ${dir}/changelog.Debian @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/dist/debian/copyright ${dir}/copyright COPYONLY)
    execute_process(COMMAND gzip -9nf ${dir}/changelog.Debian)
    install(FILES ${dir}/copyright ${dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
