#!/bin/sh
# replay_test.sh FOLDER COUNT CHECKER VBOARD CORVIDA CONFIG -- PIPELINE...
# Records COUNT frames of a virtual board with 'corvida record', plays the
# recording into a gst-launch-1.0 pipeline through the replayed board (the
# pipeline writes PNG files into FOLDER), then checks the files with
# CHECKER: they must be the recorded board's pictures.
set -eu
folder=$1 count=$2 checker=$3 vboard=$4 corvida=$5 config=$6
shift 6
[ "$1" = "--" ] && shift
rm -rf "$folder"
mkdir -p "$folder"
"$vboard" --pattern ramp -- "$corvida" record -q -n "$count" -o "$folder/run.cvr" "$config"
"$vboard" --replay "$folder/run.cvr" --replay-timing fast -- "$@"
rm "$folder/run.cvr"
"$checker" "$folder" "$count" raw
