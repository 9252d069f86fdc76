#!/bin/sh
# The main job: installs what is missing, builds the SDK, the corvida tool
# and the virtual camera board, then captures frames from two virtual boards
# (an 8-bit raw VGA camera and a JPEG camera) into out/demo/ as PNG and JPEG
# files and prints where they are.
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
vboard=$(find build -name corvida-vboard -type f -perm -u+x | head -n 1)
if [ ! -x "$tool" ] || [ -z "$vboard" ]; then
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
    echo "== $name: $config on a virtual board ($*)"
    if ! "$vboard" "$@" -- "$tool" capture --count "$frames" --output "$out/$name" "$config"; then
        echo "demo: capturing from the virtual board failed (see the message above)." >&2
        exit 1
    fi
}

echo "== the virtual board as the tool sees it"
"$vboard" -- "$tool" list || true
"$vboard" -- "$tool" info || true

capture vga-raw8 configs/vga-raw8.cfg
capture hd-jpeg configs/hd-jpeg.cfg --product 0x03F1 --speed super --jpeg

echo
echo "Frames are in $out:"
for dir in "$out"/*/; do
    count=$(find "$dir" -type f | wc -l)
    echo "  $dir  ($count files: $(find "$dir" -type f -name 'frame_*' | sed 's/.*\.//' | sort -u | tr '\n' ' '))"
done
