#!/bin/sh
# Installs the SDK into a temporary prefix and builds a small consumer
# program against it, once through pkg-config and once through find_package.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S . -B "$work/build" -DCORVIDA_BUILD_TESTS=OFF -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install "$work/build" >/dev/null

consumer=tests/install/consumer
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" \
    "$consumer/consumer.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs corvida corvida_config_parser)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"

# find_package
cmake -S "$consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer-build/consumer"
echo "install check ok"
