#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time,
# starting from its seed corpus under tests/fuzz/corpus/. Fails on the first
# finding; the input that caused it is left as build-fuzz/findings/<target>/.
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS (default 60) each
#   scripts/fuzz.sh 600              every target, 600 s each
#   scripts/fuzz.sh 600 config ...   only the named targets
# New inputs the fuzzers find go to build-fuzz/corpus/<target>/, which later
# runs keep using; tests/fuzz/corpus/ is only read.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
if [ $# -gt 0 ]; then
    case "$1" in
    '' | *[!0-9]*) ;;
    *)
        seconds=$1
        shift
        ;;
    esac
fi

scripts/install-deps.sh --fuzz
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCORVIDA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVIDA_BUILD_TESTS=OFF -DCORVIDA_BUILD_SIM=OFF -DCORVIDA_BUILD_TOOLS=OFF \
    -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF >/dev/null
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --build "$build" --target fuzzers -j "$jobs"

targets="$*"
if [ -z "$targets" ]; then
    targets=$(cd "$build/tests/fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
fi
[ -n "$targets" ] || { echo "no fuzz targets built" >&2; exit 1; }

status=0
for t in $targets; do
    program="$build/tests/fuzz/fuzz_$t"
    [ -x "$program" ] || { echo "no fuzz target $t" >&2; exit 2; }
    work="$build/corpus/$t"
    findings="$build/findings/$t"
    mkdir -p "$work" "$findings"
    dict=""
    [ -f "tests/fuzz/$t.dict" ] && dict="-dict=tests/fuzz/$t.dict"
    echo "== fuzz $t for $seconds s =="
    # Standard output is closed: the decoders print a line per dropped frame.
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" $dict \
        "$work" "tests/fuzz/corpus/$t" 2>"$build/fuzz-$t.log"; then
        tail -n 60 "$build/fuzz-$t.log" >&2
        echo "fuzz $t: FINDING, inputs in $findings/" >&2
        status=1
        continue
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$build/fuzz-$t.log" || true
done
exit $status
