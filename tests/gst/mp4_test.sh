#!/bin/sh
# mp4_test.sh FILE COUNT RATE -- COMMAND...
# Runs COMMAND (a recording pipeline under the virtual-board launcher that
# writes FILE), then reads FILE with ffprobe: all COUNT frames decode, the
# picture is 4:2:0 (yuv420p, which every player takes), the frame rate is
# RATE (as ffprobe writes it, 30/1), the average rate of the frames' times
# within 1 % of it and the duration COUNT frames at it.
set -eu
file=$1 count=$2 rate=$3
shift 3
[ "$1" = "--" ] && shift
rm -f "$file"
"$@"
field() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries "stream=$1" -of csv=p=0 "$file"
}
decoded=$(field nb_read_frames)
if [ "$decoded" != "$count" ]; then
    echo "$file: $decoded frames decoded, $count recorded" >&2
    exit 1
fi
for check in "pix_fmt yuv420p" "r_frame_rate $rate"; do
    set -- $check
    got=$(field "$1")
    if [ "$got" != "$2" ]; then
        echo "$file: $1 is $got, not $2" >&2
        exit 1
    fi
done
# The average rate (of the capture times) within 1 %, and the duration
# COUNT frames at RATE, within half a frame.
average=$(field avg_frame_rate)
if ! awk -v a="$average" -v r="$rate" 'BEGIN {
    split(a, x, "/"); split(r, f, "/"); got = x[1] / x[2]; want = f[1] / f[2]
    exit !(got >= want * 0.99 && got <= want * 1.01) }'; then
    echo "$file: average rate $average, not $rate" >&2
    exit 1
fi
duration=$(field duration)
if ! awk -v d="$duration" -v n="$count" -v r="$rate" 'BEGIN {
    split(r, f, "/"); want = n * f[2] / f[1]; half = f[2] / f[1] / 2
    exit !(d >= want - half && d <= want + half) }'; then
    echo "$file: lasts $duration s, not $count frames at $rate" >&2
    exit 1
fi
echo "$file: $decoded of $count frames decoded, 4:2:0, $rate, $duration s"
