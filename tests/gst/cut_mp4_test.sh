#!/bin/sh
# cut_mp4_test.sh FILE LAUNCHER [BOARD OPTIONS...] -- COMMAND...
# Runs COMMAND (a pipeline recording fragmented MP4 into FILE, without an
# end) under the virtual-board launcher, kills it with SIGKILL once a first
# fragment is on disk, as an unplug or a crash would cut it, and checks
# that ffprobe decodes the cut file without an error: at least the frames
# that were on disk before the kill.
set -eu
file=$1 launcher=$2
shift 2
boards=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    boards="$boards $1"
    shift
done
[ "${1:-}" = "--" ] && shift
pidfile=$file.pid snapshot=$file.part.mp4
rm -f "$file" "$pidfile" "$snapshot"

# Frames ffprobe decodes from $1; 0 when none (or no readable file yet).
frames() {
    n=$(ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" \
        2>/dev/null || true)
    case $n in
    '' | *[!0-9]*) echo 0 ;;
    *) echo "$n" ;;
    esac
}

# The command writes its own process id, so that the kill reaches the
# pipeline and not the launcher.
# shellcheck disable=SC2086
"$launcher" $boards -- sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" &
launched=$!
pipeline() { [ -s "$pidfile" ] && cat "$pidfile"; }

# A copy of the file being written decodes once a fragment is complete.
# Bounded: two minutes in half-second steps, for emulated or loaded hosts.
before=0 tries=0
while [ "$before" -eq 0 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 240 ] || ! kill -0 "$launched" 2>/dev/null; then
        echo "$file: no complete fragment while the pipeline ran" >&2
        pid=$(pipeline) && kill -KILL "$pid" 2>/dev/null || true
        wait "$launched" || true
        exit 1
    fi
    sleep 0.5
    [ -s "$file" ] || continue
    cp "$file" "$snapshot"
    before=$(frames "$snapshot")
done

kill -KILL "$(pipeline)"
status=0
wait "$launched" || status=$?
if [ "$status" -ne 137 ]; then
    echo "$file: the launcher ended with status $status, not the pipeline's SIGKILL" >&2
    exit 1
fi

errors=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
    "$file" 2>&1 >/dev/null) || {
    echo "$file: ffprobe failed on the cut recording: $errors" >&2
    exit 1
}
if [ -n "$errors" ]; then
    echo "$file: ffprobe reports errors in the cut recording: $errors" >&2
    exit 1
fi
decoded=$(frames "$file")
if [ "$decoded" -lt "$before" ]; then
    echo "$file: $decoded frames decoded after the cut, $before were on disk before it" >&2
    exit 1
fi
echo "$file: cut by SIGKILL, $decoded frames decoded ($before on disk before the kill)"
