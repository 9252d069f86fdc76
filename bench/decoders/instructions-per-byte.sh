#!/bin/sh
# Instructions per byte of both stream decoders and of memcpy into the same
# six rotating frame buffers, and the decoders' ratios to memcpy:
#   x86-64: counted by cachegrind (valgrind) on decoder_work of BUILD, with
#           glibc's memcpy held to its vector loop (a `rep movsb` copy counts
#           as one instruction per byte under cachegrind, which would hide
#           the decoders' own work); the decoders' copies use the same loop;
#   armhf:  counted under qemu-arm, one instruction per translation block
#           with the execution log on, on decoder_work cross-built in
#           build-armhf-count/ (libraries and this program only); glibc's
#           memcpy there is its NEON loop.
# Each mode runs with 2 and 6 frames; the difference over the 4 frames'
# bytes leaves out start-up and set-up.
#
#   bench/decoders/instructions-per-byte.sh [--x86-only | --arm-only] [BUILD]
# BUILD (default build) must hold a native build with the benchmarks.
set -eu
cd "$(dirname "$0")/../.."

arches="x86 arm"
case "${1:-}" in
--x86-only) arches=x86; shift ;;
--arm-only) arches=arm; shift ;;
esac
build=${1:-build}
# Bytes of one frame as each stream carries it (decoder_work's transfers).
marker_bytes=$((640 * 480 * 2 + 512))
header_bytes=$((640 * 480 * 2 + (640 * 480 * 2 + 16367) / 16368 * 16))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count_x86() { # MODE FRAMES
    GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        "$build/bench/decoders/decoder_work" "$1" "$2" 2>&1 |
        sed -n 's/.*I *refs: *//p' | tr -d ,
}

count_arm() { # MODE FRAMES
    qemu-arm -L / -singlestep -d nochain,exec -D "$work/trace" \
        build-armhf-count/bench/decoders/decoder_work "$1" "$2"
    grep -c '^Trace' "$work/trace"
    rm -f "$work/trace"
}

report() { # ARCH
    arch=$1
    for mode in memcpy marker header; do
        bytes=$marker_bytes
        [ "$mode" = header ] && bytes=$header_bytes
        small=$("count_$arch" "$mode" 2)
        large=$("count_$arch" "$mode" 6)
        echo "$mode $(((large - small) * 100000 / (4 * bytes)))" >>"$work/$arch"
    done
    copy="memcpy (vector loop)"
    [ "$arch" = arm ] && copy="memcpy (glibc's)"
    awk -v arch="$arch" -v copy="$copy" '
        { per[$1] = $2 / 100000 }
        END {
            printf "%s: instructions per byte: %s %.4f, marker decoder %.4f, header decoder %.4f\n",
                arch, copy, per["memcpy"], per["marker"], per["header"]
            printf "%s: ratio marker decoder / %s, instructions per byte: %.3f\n", arch, copy, per["marker"] / per["memcpy"]
            printf "%s: ratio header decoder / %s, instructions per byte: %.3f\n", arch, copy, per["header"] / per["memcpy"]
        }' "$work/$arch"
}

for arch in $arches; do
    if [ "$arch" = x86 ]; then
        command -v valgrind >/dev/null || { echo "x86: skipped (valgrind is not installed)"; continue; }
        [ -x "$build/bench/decoders/decoder_work" ] || cmake --build "$build" --target decoder_work >/dev/null
    else
        command -v qemu-arm >/dev/null || { echo "arm: skipped (qemu-user is not installed)"; continue; }
        command -v arm-linux-gnueabihf-g++ >/dev/null ||
            { echo "arm: skipped (no armhf cross compiler; scripts/install-deps.sh --armhf)"; continue; }
        cmake -S . -B build-armhf-count -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIDA_BUILD_SIM=OFF -DCORVIDA_BUILD_TESTS=OFF \
            -DCORVIDA_BUILD_TOOLS=OFF -DCORVIDA_BUILD_EXAMPLES=OFF -DCORVIDA_BUILD_PYTHON=OFF \
            -DCORVIDA_BUILD_GST=OFF >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
        cmake --build build-armhf-count -j 4 --target decoder_work >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    fi
    report "$arch"
done
