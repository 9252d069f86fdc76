#!/bin/sh
# Builds the project and runs the whole test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -eu
cd "$(dirname "$0")/.."

build=build
options=""
for arg in "$@"; do
    case "$arg" in
    --sanitize)
        build=build-asan
        options="-DCORVIDA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
        ;;
    *)
        echo "usage: $0 [--sanitize]" >&2
        exit 2
        ;;
    esac
done

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build" $options >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
