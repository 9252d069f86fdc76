#!/bin/sh
# Cross-builds everything (libraries, virtual board, tool, tests, examples
# and benchmarks) for 32-bit ARM hard-float in build-armhf/ and runs the
# whole test suite under qemu-arm, virtual-board tests included. Then builds a C99 program for
# armhf against the installed SDK and runs it, so that the public headers are
# checked as users see them, and finally the armhf Debian packages.
set -eu
cd "$(dirname "$0")/.."

triplet=arm-linux-gnueabihf
build=build-armhf
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

scripts/install-deps.sh --armhf

# umockdev's preload library and development files exist for armhf, but their
# packages cannot be installed beside the native ones; unpack them, in the
# version of the installed runtime library (libumockdev0:armhf), into an
# overlay inside the build tree.
overlay="$PWD/$build/armhf-overlay"
version=$(dpkg-query -W -f='${Version}' libumockdev0:armhf)
if [ "$(cat "$overlay/version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$overlay" "$build/debs"
    mkdir -p "$build/debs"
    fetch() {
        (cd "$build/debs" && apt-get download -qq -o APT::Sandbox::User=root \
            "umockdev:armhf=$version" "libumockdev-dev:armhf=$version")
    }
    fetch || { apt-get update -qq && fetch; }
    for deb in "$build"/debs/*.deb; do
        dpkg-deb -x "$deb" "$overlay"
    done
    rm -rf "$build/debs"
    sed -i "s|^prefix=.*|prefix=$overlay/usr|" "$overlay/usr/lib/$triplet/pkgconfig/umockdev-1.0.pc"
    ln -sf "/usr/lib/$triplet/libumockdev.so.0" "$overlay/usr/lib/$triplet/libumockdev.so"
    echo "$version" >"$overlay/version"
fi

# Lets emulated tests start armhf programs (see the source): one copy for
# the emulated programs, one for host programs such as a shell.
mkdir -p "$overlay/host"
for cc in "$triplet-gcc:$overlay/usr/lib/$triplet" "cc:$overlay/host"; do
    "${cc%%:*}" -std=c99 -shared -fPIC -O2 -Wall -Wextra -Werror -o "${cc#*:}/libcorvida-exec-shim.so" \
        cmake/toolchains/armhf-exec-shim.c -ldl
done
# And the virtual bus's guard of umockdev's device-file table, which the
# tests preload by its bare name into every program they start.
for cxx in "$triplet-g++:$overlay/usr/lib/$triplet" "c++:$overlay/host"; do
    "${cxx%%:*}" -std=c++17 -shared -fPIC -O2 -Wall -Wextra -Werror -DCORVIDA_FD_GUARD_MODULE \
        -o "${cxx#*:}/libcorvida_fd_guard.so" sim/src/fd_table_guard.cpp -ldl
done

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DCORVIDA_ARMHF_OVERLAY="$overlay" >/dev/null
cmake --build "$build" -j "$jobs"
# Emulation makes programs several times slower, and the virtual-board
# tests (paced boards, short USB timeouts, a ring of 32 transfers that a
# lagging capture loop overruns) feel it as soon as the machine is busy:
# they run one at a time.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE usb
ctest --test-dir "$build" --output-on-failure -j 1 --timeout 300 -L usb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
# The .pc files find their prefix from their own folder.
flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" PKG_CONFIG_PATH="" \
    pkg-config --cflags --libs corvida corvida_config_parser corvida_bringup corvida_image corvida_record corvida_group)
# shellcheck disable=SC2086
"$triplet-gcc" -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/consumer" tests/install/consumer/consumer.c $flags
qemu-arm -L / -E LD_LIBRARY_PATH="$libdir" "$work/consumer"

# The Debian packages build for armhf too (with the virtual board, from the
# overlay above); lintian finds no error in them.
debs=$(scripts/build-packages.sh --armhf | grep '\.deb$')
# shellcheck disable=SC2086
lintian --fail-on error -q $debs
echo "armhf check ok"
