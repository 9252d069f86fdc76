#!/bin/sh
# Builds the Debian packages of the SDK (see cmake/CorvidaPackaging.cmake)
# and prints their paths.
#   scripts/build-packages.sh          native packages, in build-deb/packages/
#   scripts/build-packages.sh --armhf  armhf packages from the cross build, in
#                                      build-deb-armhf/packages/
# The virtual board (corvida-vboard) goes into the armhf tools package when
# scripts/test-armhf.sh has made its umockdev overlay in build-armhf/.
set -eu
cd "$(dirname "$0")/.."

armhf=0
for arg in "$@"; do
    case "$arg" in
    --armhf) armhf=1 ;;
    *)
        echo "usage: $0 [--armhf]" >&2
        exit 2
        ;;
    esac
done

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_DOCDIR=share/doc/corvida-doc \
    -DCORVIDA_RELOCATABLE=OFF -DCORVIDA_DEB_PACKAGING=ON -DCORVIDA_BUILD_DOCS=ON \
    -DCORVIDA_BUILD_TESTS=OFF -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF
if [ "$armhf" -eq 1 ]; then
    scripts/install-deps.sh --armhf
    build=build-deb-armhf
    # GNUInstallDirs picks Debian's multiarch library folder only for native
    # builds.
    set -- "$@" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabihf
    overlay="$PWD/build-armhf/armhf-overlay"
    if [ -f "$overlay/version" ]; then
        set -- "$@" -DCORVIDA_ARMHF_OVERLAY="$overlay" -DCORVIDA_BUILD_SIM=ON
    else
        set -- "$@" -DCORVIDA_ARMHF_OVERLAY= -DCORVIDA_BUILD_SIM=OFF
    fi
    export DEB_HOST_ARCH=armhf
else
    scripts/install-deps.sh
    build=build-deb
fi

# Debian's hardening and optimisation flags for the target architecture; a
# fixed time stamp (the last commit's) for reproducible changelogs.
CFLAGS=$(dpkg-buildflags --get CFLAGS) CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

rm -rf "$build/packages"
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && fakeroot cpack -G DEB >cpack.log 2>&1) || {
    cat "$build/cpack.log" >&2
    exit 1
}
ls "$PWD/$build"/packages/*.deb
