#!/bin/sh
# The main job: installs what is missing, builds the SDK, the corvida tool
# and the virtual camera board, then configures three virtual cameras from
# the sample configurations (8-bit raw VGA, 16-bit raw 1080p, 720p JPEG),
# captures frames from each into out/demo/ as PNG and JPEG files and prints
# where they are.
#   scripts/demo.sh [FOLDER]    frames go to FOLDER (default out/demo)
set -eu
cd "$(dirname "$0")/.."

out=${1:-out/demo}
frames=${DEMO_FRAMES:-5}

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
if ! cmake --build build -j "$jobs" --target corvida corvida-vboard; then
    echo "demo: the corvida tool or the virtual board could not be built (see above)." >&2
    echo "demo: both need every library piece on this branch; 'scripts/test.sh' shows what is there." >&2
    exit 1
fi

tool=build/tools/corvida
vboard=build/sim/corvida-vboard
if [ ! -x "$tool" ] || [ ! -x "$vboard" ]; then
    echo "demo: the build produced no corvida tool or no corvida-vboard launcher." >&2
    exit 1
fi

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# capture NAME CONFIG BOARD-OPTIONS...: one virtual board, one sample
# configuration, frames into $out/NAME.
capture() {
    name=$1
    config=$2
    shift 2
    echo
    echo "== $name: $config on a virtual board${*:+ ($*)}"
    if ! "$vboard" "$@" -- "$tool" capture --count "$frames" --output "$out/$name" "$config"; then
        echo "demo: capturing from the virtual board failed (see the message above)." >&2
        exit 1
    fi
}

echo
echo "== the virtual board as the tool sees it"
"$vboard" -- "$tool" list && "$vboard" -- "$tool" info || {
    echo "demo: the tool cannot see the virtual board (see the message above)." >&2
    exit 1
}

capture vga-raw8 configs/vga-raw8.cfg
capture fhd-raw16 configs/fhd-raw16.cfg --vendor 0x04B4 --product 0x03F2 --speed super --size 1920x1080 --bpp 2
capture hd-jpeg configs/hd-jpeg.cfg --vendor 0x04B4 --product 0x03F1 --speed super --size 1280x720 --jpeg

echo
echo "Frames are in $out:"
for dir in "$out"/*; do
    echo "  $dir/: $(ls "$dir" | tr '\n' ' ')"
done
