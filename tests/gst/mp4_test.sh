#!/bin/sh
# mp4_test.sh FILE COUNT -- COMMAND...
# Runs COMMAND (a recording pipeline under the virtual-board launcher that
# writes FILE), then counts the frames ffprobe decodes from FILE: all COUNT
# must be there.
set -eu
file=$1 count=$2
shift 2
[ "$1" = "--" ] && shift
rm -f "$file"
"$@"
decoded=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$file")
if [ "$decoded" != "$count" ]; then
    echo "$file: $decoded frames decoded, $count recorded" >&2
    exit 1
fi
echo "$file: $decoded of $count frames decoded"
