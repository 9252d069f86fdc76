#!/bin/sh
# Builds the project and runs the test suite.
#   scripts/test.sh              normal build in build/, every test but the load tests
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --load       only the load tests (ctest label "load"), one at a time
# The load tests run for a minute or more each and measure rates under load:
# they run alone, one after another, within their own time budget
# (CORVIDA_LOAD_BUDGET seconds in all, default 900), not beside the suite.
set -eu
cd "$(dirname "$0")/.."

build=build
options=""
load=false
for arg in "$@"; do
    case "$arg" in
    --sanitize)
        build=build-asan
        options="-DCORVIDA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
        ;;
    --load)
        load=true
        ;;
    *)
        echo "usage: $0 [--sanitize] [--load]" >&2
        exit 2
        ;;
    esac
done

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build" $options >/dev/null
cmake --build "$build" -j "$jobs"
if $load; then
    timeout -k 10 "${CORVIDA_LOAD_BUDGET:-900}" \
        ctest --test-dir "$build" --output-on-failure -L load -j 1 --timeout 300
else
    ctest --test-dir "$build" --output-on-failure -LE load -j "$jobs" --timeout 300
fi
