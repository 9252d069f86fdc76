#!/bin/sh
# Builds with ThreadSanitizer in build-tsan/ and runs the tests of every
# threaded part of the libraries:
#   capture      the *Threads suites: capture on one thread while others read
#                frames, reconfigure or stop the stream
#   hotplug      the library's hotplug watcher thread and its callbacks
#   group        the group's parallel bring-up and capture threads
#   recording    the recorder's and the MCAP writer's writer threads
# Not the server: its frames go to its streams through GStreamer's queues,
# whose GLib locks (futexes, not pthread mutexes) ThreadSanitizer does not
# see, so every frame handed over shows as a race.
set -eu
cd "$(dirname "$0")/.."

build=build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

scripts/install-deps.sh
cmake -S . -B "$build" -DCORVIDA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF -DCORVIDA_BUILD_TOOLS=OFF >/dev/null
targets="streaming_tests usb_hotplug_tests group_board_tests record_tests mcap_writer_tests mcap_export_tests"
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

# The suites of those programs (ctest names them Suite.Test or Rows/Suite.Test/row).
capture='Threads\.'
hotplug='^(HotplugRegistration|Watch/Hotplug|BusyBoard|Unplug)\.'
group='^Group\.'
recording='^(Recording|Table/DamagedRecording|McapWriter|Cases/[A-Za-z]+|McapExport|Kinds/[A-Za-z]+)\.'
# The drifting-clocks group test checks the clock model to the precision of
# quick control requests, which a build this slow does not have; the other
# group tests run the same capture threads.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/streaming/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 \
    -R "$capture|$hotplug|$group|$recording" -E '^Group\.SetsAcrossDriftingClocks$'
