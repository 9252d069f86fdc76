#!/bin/sh
# Builds the fault soak (bench/soak) and runs it: six virtual boards (raw
# and JPEG, both stream formats) streaming at once through the library while
# faults planned from a seed are injected.
#   scripts/soak.sh [--sanitize] [soak options]
#     --sanitize   the AddressSanitizer + UndefinedBehaviorSanitizer build
#                  (build-asan/), which also reports leaks at exit
#   soak options: --frames N (default 100000 in total), --seed S, --boards B,
#                 --max-seconds T, --faults LIST, --schedule, --verbose
# The same seed and options give the same fault schedule; the soak prints
# its digest ("schedule: ... digest ...") for comparing runs.
# Exit status: the soak's, 0 when no corrupted frame was delivered, every
# fault was recovered from and nothing crashed or leaked.
set -eu
cd "$(dirname "$0")/.."

build=build
options=""
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    options="-DCORVIDA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
    shift
fi

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build" $options >/dev/null
cmake --build "$build" -j "$jobs" --target soak
exec "$build/bench/soak/soak" "$@"
