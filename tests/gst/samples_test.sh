#!/bin/sh
# samples_test.sh FOLDER VBOARD TOOL GST_LAUNCH GST_DEVICE_MONITOR
# Each default virtual board (as the demo starts it) takes its sample
# configuration without a file named: config --which names it, capture -n 3
# saves three frames, and the launch line the device monitor prints streams.
set -eu
folder=$1 vboard=$2 tool=$3 launch=$4 monitor=$5
rm -rf "$folder"
mkdir -p "$folder/home"
# Nothing of this machine's own: only the samples can match.
export XDG_CONFIG_HOME="$folder/home"
unset CORVIDA_CONFIG_PATH
fail() {
    echo "$1" >&2
    exit 1
}
check() {
    sample=$1
    shift
    which=$("$vboard" "$@" -- "$tool" config --which | head -n 1)
    [ "$(readlink -f "$which")" = "$(readlink -f "configs/$sample")" ] ||
        fail "$sample: config --which gives '$which'"
    rm -rf "$folder/frames"
    "$vboard" "$@" -- "$tool" capture -n 3 -o "$folder/frames" >/dev/null 2>&1 || fail "$sample: capture -n 3 failed"
    [ "$(ls "$folder/frames" | wc -l)" = 3 ] || fail "$sample: capture did not save three frames"
    "$vboard" "$@" -- "$monitor" Video/Source >"$folder/listing"
    line=$(sed -n 's/^[[:space:]]*gst-launch-1.0 \(corvidasrc .*\) ! \.\.\.$/\1/p' "$folder/listing")
    [ -n "$line" ] || fail "$sample: the device monitor printed no launch line"
    # shellcheck disable=SC2086
    "$vboard" "$@" -- "$launch" -q $line num-buffers=3 ! fakesink || fail "$sample: '$line' did not stream"
    echo "$sample: found, captured and streamed ('$line')"
}
check vga-raw8.cfg
check fhd-raw16.cfg --vendor 0x04B4 --product 0x03F2 --speed super --size 1920x1080 --bpp 2
check hd-jpeg.cfg --vendor 0x04B4 --product 0x03F1 --speed super --size 1280x720 --jpeg
