#!/bin/sh
# Builds with ThreadSanitizer in build-tsan/ and runs the test suites named
# *Threads: the ones that capture on one thread while others read frames,
# reconfigure or stop the stream.
set -eu
cd "$(dirname "$0")/.."

build=build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

scripts/install-deps.sh
cmake -S . -B "$build" -DCORVIDA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF -DCORVIDA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target streaming_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/streaming/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -R Threads
