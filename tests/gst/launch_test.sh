#!/bin/sh
# launch_test.sh FOLDER COUNT raw|jpeg CHECKER -- COMMAND...
# Runs COMMAND (a gst-launch-1.0 pipeline under the virtual-board launcher
# that writes PNG files into FOLDER), then checks the files with CHECKER.
set -eu
folder=$1 count=$2 kind=$3 checker=$4
shift 4
[ "$1" = "--" ] && shift
rm -rf "$folder"
mkdir -p "$folder"
"$@"
"$checker" "$folder" "$count" "$kind"
