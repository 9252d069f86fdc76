#!/bin/sh
# The bring-up program shown in docs/configuration.md is docs/examples/bring_up.c
# word for word, and, built, it brings a virtual board up and saves frames.
#   docs_example_test.sh SOURCE_DIR PROGRAM VBOARD WORK_DIR
set -eu
source_dir="$1"
program="$2"
vboard="$3"
work="$4"

shown=$(awk '/^<!-- docs\/examples\/bring_up.c -->$/ {take = 1; next}
             take && /^```c$/ {inside = 1; next}
             inside && /^```$/ {exit}
             inside {print}' "$source_dir/docs/configuration.md")
if [ "$shown" != "$(cat "$source_dir/docs/examples/bring_up.c")" ]; then
    echo "docs/configuration.md does not show docs/examples/bring_up.c as it is" >&2
    exit 1
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$vboard" -- "$program" "$source_dir/configs/vga-raw8.cfg" > out.txt
cat out.txt
grep -qx 'exposure: 1000' out.txt
for n in 0 1 2; do
    grep -qx "frame$n.png" out.txt
    [ -s "frame$n.png" ]
done
# A configuration whose frames do not fit the board's ends with a message
# naming both sizes, not a wait for ever.
if "$vboard" -- "$program" "$source_dir/configs/fhd-raw16.cfg" > out.txt 2> err.txt; then
    echo "the example did not fail on frames that do not fit" >&2
    exit 1
fi
cat err.txt
grep -q 'fhd-raw16.cfg: frames of 307200 bytes arrive, the configuration expects 4147200' err.txt
echo "docs example ok"
