#!/bin/sh
# Cross-builds the libraries, tools and tests for 32-bit ARM hard-float in
# build-armhf/ and runs the tests under qemu-arm. Tests labelled "usb"
# initialise libusb, which crashes under the emulator; they run in the native
# suite only. Finally builds a C99 program for armhf against the installed
# SDK and runs it, so the public headers are checked as users see them.
set -eu
cd "$(dirname "$0")/.."

triplet=arm-linux-gnueabihf
build=build-armhf
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

scripts/install-deps.sh --armhf
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
    -DCORVIDA_BUILD_SIM=OFF -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE usb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
# The .pc files carry the configured prefix; point them at this one.
flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" PKG_CONFIG_PATH="" \
    pkg-config --define-variable=prefix="$work/prefix" --cflags --libs corvida corvida_config_parser)
# shellcheck disable=SC2086
"$triplet-gcc" -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/consumer" tests/install/consumer/consumer.c $flags
qemu-arm -L / -E LD_LIBRARY_PATH="$libdir" "$work/consumer"
echo "armhf check ok"
