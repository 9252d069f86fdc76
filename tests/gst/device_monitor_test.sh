#!/bin/sh
# device_monitor_test.sh FOLDER VBOARD GST_LAUNCH GST_DEVICE_MONITOR
# gst-device-monitor-1.0 lists two virtual boards, one of them with a
# configuration on the search path (its caps are that configuration's),
# and the launch line it prints for that board streams frames.
set -eu
folder=$1 vboard=$2 launch=$3 monitor=$4
rm -rf "$folder"
mkdir -p "$folder/configs"
cp configs/vga-raw8.cfg "$folder/configs/VB-MON-A.cfg"
boards="--serial VB-MON-A --board --serial VB-MON-B"
# shellcheck disable=SC2086
CORVIDA_CONFIG_PATH="$folder/configs" "$vboard" $boards -- "$monitor" Video/Source >"$folder/listing"
fail() {
    echo "$1" >&2
    cat "$folder/listing" >&2
    exit 1
}
[ "$(grep -c '^Device found:' "$folder/listing")" = 2 ] || fail "the monitor did not list two boards"
grep -q 'name  : Corvida camera VB-MON-B' "$folder/listing" || fail "board B is not listed by name"
grep -q 'caps  : video/x-raw, format=GRAY8, width=640, height=480,' "$folder/listing" ||
    fail "board A's caps are not those of its configuration"
line=$(sed -n 's/^[[:space:]]*gst-launch-1.0 \(corvidasrc .*serial=VB-MON-A\) ! \.\.\.$/\1/p' "$folder/listing")
[ -n "$line" ] || fail "no launch line for board A"
# shellcheck disable=SC2086
CORVIDA_CONFIG_PATH="$folder/configs" "$vboard" $boards -- "$launch" -q $line num-buffers=5 ! fakesink
echo "listed both boards; '$line' streamed"
