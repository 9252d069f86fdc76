# Cross-build for 32-bit ARM hard-float Linux with Debian's cross compilers
# (crossbuild-essential-armhf) against the armhf multiarch packages
# (libusb-1.0-0-dev:armhf, liblua5.4-dev:armhf, libgtest-dev:armhf, ...).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# Test programs run through qemu-arm when qemu-user is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CORVIDA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CORVIDA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVIDA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVIDA_ARMHF_TRIPLET})

# Multiarch: armhf libraries live beside the host's under /usr, so search the
# host root for libraries and headers (the architecture directory keeps them
# apart) but never run-time programs of the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Optional tree of armhf files that Debian cannot install beside their native
# counterparts (umockdev's preload library and development files); see
# scripts/test-armhf.sh.
set(CORVIDA_ARMHF_OVERLAY "" CACHE PATH "Extra armhf files, laid out as under /")
set(corvida_overlay_lib "${CORVIDA_ARMHF_OVERLAY}/usr/lib/${CORVIDA_ARMHF_TRIPLET}")
# try_compile reads this file again, and the environment set below is shared
# with it, so it must see the same overlay.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVIDA_ARMHF_OVERLAY)

# pkg-config must see only the armhf .pc files; the architecture-independent
# ones under /usr/share stay visible.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CORVIDA_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
if(CORVIDA_ARMHF_OVERLAY)
  set(ENV{PKG_CONFIG_LIBDIR} "${corvida_overlay_lib}/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs run with the armhf multiarch loader and C library (libc6:armhf),
# the same ones that the armhf libusb and Lua were built against. The cross
# compiler's copy under /usr/arm-linux-gnueabihf is an older build of the
# C library: its loader paired with the multiarch libc.so crashes as soon as
# a program starts a thread, so it must not be the emulator's prefix.
find_program(CORVIDA_QEMU_ARM qemu-arm)
if(CORVIDA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVIDA_QEMU_ARM} -L /)
  # Preloaded into every emulated program: umockdev's library, which the
  # virtual-board programs need (loading it up front also keeps them from
  # re-executing themselves to load it), and the exec shim built from
  # armhf-exec-shim.c, which runs armhf child programs under the emulator.
  # Both are named without a path and found through LD_LIBRARY_PATH, which
  # holds an armhf and a host directory: a host program started from a test
  # (a shell, say) inherits the variables and loads the host libraries of
  # the same names.
  set(corvida_preload "")
  if(EXISTS "${corvida_overlay_lib}/libumockdev-preload.so.0")
    list(APPEND corvida_preload libumockdev-preload.so.0)
  endif()
  if(EXISTS "${corvida_overlay_lib}/libcorvida-exec-shim.so" AND EXISTS "${CORVIDA_ARMHF_OVERLAY}/host/libcorvida-exec-shim.so")
    list(APPEND corvida_preload libcorvida-exec-shim.so)
  endif()
  if(corvida_preload)
    list(JOIN corvida_preload ":" corvida_preload)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${corvida_overlay_lib}:${CORVIDA_ARMHF_OVERLAY}/host
         -E LD_PRELOAD=${corvida_preload} -E CORVIDA_QEMU=${CORVIDA_QEMU_ARM})
  endif()
endif()
