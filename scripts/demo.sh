#!/bin/sh
# The main job: installs what is missing, builds every part of the SDK (the
# libraries, the corvida tool, the virtual board, the Python module, the
# GStreamer element and corvida serve; an optional part whose packages are
# absent is skipped with its reason), then tours them on virtual boards:
# frames from the three sample configurations (8-bit raw VGA, 16-bit raw
# 1080p, 720p JPEG), frames from a Python snippet, a GStreamer pipeline and
# a served board checked over HTTP and RTSP on 127.0.0.1. Each step prints
# where its output is.
#   scripts/demo.sh [FOLDER]    output goes to FOLDER (default out/demo)
set -eu
cd "$(dirname "$0")/.."

out=${1:-out/demo}
frames=${DEMO_FRAMES:-5}

scripts/install-deps.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
mkdir -p build
if ! cmake -S . -B build >build/demo-configure.log 2>&1; then
    cat build/demo-configure.log >&2
    echo "demo: CMake could not configure the build (see above)." >&2
    exit 1
fi

# The parts, and the optional ones this build has: CMake says why it skips one.
targets="CorvidaLib corvida_config_parser corvida_bringup corvida_image corvida_group corvida_record corvida corvida-vboard"
cmake --build build --target help >build/demo-targets.txt
has_target() { grep -q "^\.\.\. $1\$" build/demo-targets.txt || grep -q "^\.\.\. $1 " build/demo-targets.txt; }
skipped() { sed -n "s/^-- $1: skipped, \(.*\)$/\1/p" build/demo-configure.log | head -n 1; }
have_python=no have_gst=no have_serve=no
if has_target corvida_python; then
    targets="$targets corvida_python"
    have_python=yes
fi
if has_target gstcorvida; then
    targets="$targets gstcorvida"
    have_gst=yes
fi
if has_target corvida-serve; then
    targets="$targets corvida-serve"
    have_serve=yes
fi
echo "== building: $targets"
# shellcheck disable=SC2086
if ! cmake --build build -j "$jobs" --target $targets; then
    echo "demo: the build failed (see above)." >&2
    exit 1
fi
[ "$have_python" = yes ] || echo "demo: the Python module is skipped: $(skipped 'Python bindings')"
[ "$have_gst" = yes ] || echo "demo: the GStreamer element is skipped: $(skipped 'GStreamer plugin')"
[ "$have_serve" = yes ] || echo "demo: corvida serve is skipped: $(skipped 'corvida serve')"

tool=build/tools/corvida
vboard=build/sim/corvida-vboard
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
jpeg_board="--vendor 0x04B4 --product 0x03F1 --speed super --size 1280x720 --jpeg"
fhd_board="--vendor 0x04B4 --product 0x03F2 --speed super --size 1920x1080 --bpp 2"

fail() {
    echo "demo: $1 (see the message above)." >&2
    exit 1
}

# capture NAME CONFIG BOARD-OPTIONS...: one virtual board, one sample
# configuration, frames into $out/NAME.
capture() {
    name=$1
    config=$2
    shift 2
    echo
    echo "== $name: $config on a virtual board${*:+ ($*)}"
    "$vboard" "$@" -- "$tool" capture --count "$frames" --output "$out/$name" "$config" ||
        fail "capturing from the virtual board failed"
    echo "   frames: $out/$name/"
}

echo
echo "== the virtual board as the tool sees it"
{ "$vboard" -- "$tool" list && "$vboard" -- "$tool" info; } || fail "the tool cannot see the virtual board"

# shellcheck disable=SC2086
{
    capture vga-raw8 configs/vga-raw8.cfg
    capture fhd-raw16 configs/fhd-raw16.cfg $fhd_board
    capture hd-jpeg configs/hd-jpeg.cfg $jpeg_board
}

echo
echo "== the sample configurations without naming a file: corvida config --which"
"$vboard" -- "$tool" config --which || fail "the search path found no sample configuration"

echo
echo "== Python: frames of a virtual board (the configuration from the search path)"
if [ "$have_python" = yes ]; then
    "$vboard" -- env PYTHONPATH=build/python /usr/bin/python3 - "$out/python" <<'EOF' || fail "the Python snippet failed"
import os, sys
import numpy
import corvida
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
with corvida.open() as camera:
    for number, frame in enumerate(camera.frames(count=3, timeout=5), 1):
        path = os.path.join(folder, "frame_%06d.npy" % number)
        numpy.save(path, frame.array)
        print("   frame %d: %dx%d, mean level %.1f -> %s" % (number, frame.width, frame.height,
                                                             frame.array.mean(), path))
EOF
else
    echo "   skipped: the Python module is not built (see above); 'cmake --build build --target corvida_python' builds it"
fi

echo
echo "== GStreamer: corvidasrc ! videoconvert ! pngenc ! multifilesink"
if [ "$have_gst" = yes ]; then
    mkdir -p "$out/gstreamer"
    GST_PLUGIN_PATH=build/gst "$vboard" -- gst-launch-1.0 -q corvidasrc config=configs/vga-raw8.cfg num-buffers=5 \
        ! videoconvert ! pngenc ! multifilesink index=1 location="$out/gstreamer/frame_%06d.png" ||
        fail "the GStreamer pipeline failed"
    echo "   frames: $out/gstreamer/ ($(ls "$out/gstreamer" | wc -l) files)"
else
    echo "   skipped: the GStreamer element is not built (see above); 'cmake --build build --target gstcorvida' builds it"
fi

echo
echo "== corvida serve: a board on 127.0.0.1, checked over HTTP and RTSP"
if [ "$have_serve" = yes ]; then
    mkdir -p "$out/serve"
    # Ports chosen by the system; the server prints its addresses. It is
    # stopped below, and 'timeout' ends it should the checks hang.
    timeout 60 "$vboard" -- "$tool" serve --address 127.0.0.1 --http-port 0 --rtsp-port 0 \
        >"$out/serve/server.log" 2>&1 &
    server=$!
    web="" rtsp=""
    for _ in $(seq 100); do
        web=$(sed -n 's/^web: \(http[^ ]*\).*/\1/p' "$out/serve/server.log" | head -n 1)
        rtsp=$(sed -n 's/^rtsp: \(rtsp[^ ]*\).*/\1/p' "$out/serve/server.log" | head -n 1)
        [ -n "$web" ] && [ -n "$rtsp" ] && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    ok=no
    if [ -n "$web" ] && [ -n "$rtsp" ]; then
        echo "   web viewer: $web    RTSP: $rtsp"
        if /usr/bin/python3 - "$web" "$out/serve/boards.json" <<'EOF'; then
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1].rstrip("/") + "/api/boards", timeout=10) as answer:
    body = answer.read()
open(sys.argv[2], "wb").write(body)
print("   HTTP: GET /api/boards answered %d (%d bytes) -> %s" % (answer.status, len(body), sys.argv[2]))
EOF
            if timeout 30 gst-launch-1.0 -q rtspsrc location="$rtsp" protocols=tcp ! decodebin ! videoconvert \
                ! pngenc snapshot=true ! filesink location="$out/serve/rtsp.png"; then
                echo "   RTSP: one decoded picture -> $out/serve/rtsp.png"
                ok=yes
            fi
        fi
    fi
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    [ "$ok" = yes ] || { cat "$out/serve/server.log" >&2; fail "the served board did not answer"; }
    echo "   server log: $out/serve/server.log"
else
    echo "   skipped: corvida serve is not built (see above); 'cmake --build build --target corvida-serve' builds it"
fi

echo
echo "Output is in $out:"
for dir in "$out"/*; do
    echo "  $dir/: $(ls "$dir" | tr '\n' ' ')"
done
