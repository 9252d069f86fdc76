#!/bin/sh
# Installs the SDK into a temporary prefix chosen after configuring, as a
# user would, and builds a small consumer program against it, once through
# pkg-config and once through find_package. The installed programs must run
# from there without LD_LIBRARY_PATH.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
unset LD_LIBRARY_PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S . -B "$work/build" -DCORVIDA_BUILD_TESTS=OFF -DCORVIDA_BUILD_BENCH=OFF -DCORVIDA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
# The build tree goes away, so that nothing can be found through it.
rm -rf "$work/build"

consumer=tests/install/consumer
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}

# The .pc files point into this prefix, wherever it is.
for pc in corvida corvida_config_parser corvida_bringup corvida_image corvida_group corvida_record; do
    includedir=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=includedir "$pc")
    if [ ! -f "$includedir/corvida/corvida.h" ] || [ "$(cd "$includedir" && pwd -P)" != "$(cd "$prefix/include" && pwd -P)" ]; then
        echo "install check: $pc.pc names include folder '$includedir', not $prefix/include" >&2
        exit 1
    fi
done

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" \
    "$consumer/consumer.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs corvida_bringup corvida_image corvida_record corvida_group)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"

# find_package
cmake -S "$consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer-build/consumer"
# The examples, built against the installed SDK alone: the C one through
# pkg-config, both through find_package.
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$work/capture_frames-pc" \
    examples/c/capture_frames.c $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs corvida_bringup)
cmake -S examples -B "$work/examples-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples-build" >/dev/null
for example in capture_frames capture_thread; do
    # Without a board each reports the missing camera and exits 1.
    status=0
    LD_LIBRARY_PATH="$libdir" "$work/examples-build/$example" configs/vga-raw8.cfg 1 >/dev/null 2>&1 || status=$?
    if [ "$status" -ne 1 ]; then
        echo "install check: $example exited with $status without a board" >&2
        exit 1
    fi
done

# The tool and the sample configurations are installed too; the programs
# find the installed libraries by themselves.
"$prefix/bin/corvida" --version
"$prefix/bin/corvida" config "$prefix/share/corvida/configs/vga-raw8.cfg" >/dev/null
if [ -x "$prefix/bin/corvida-vboard" ]; then
    "$prefix/bin/corvida-vboard" -- "$prefix/bin/corvida" list >/dev/null
    # The default virtual boards take the installed samples without a file named.
    for board in "" "--vendor 0x04B4 --product 0x03F2 --speed super --size 1920x1080 --bpp 2" \
        "--vendor 0x04B4 --product 0x03F1 --speed super --size 1280x720 --jpeg"; do
        # shellcheck disable=SC2086
        which=$(env -u CORVIDA_CONFIG_PATH XDG_CONFIG_HOME="$work/home" "$prefix/bin/corvida-vboard" $board -- \
            "$prefix/bin/corvida" config --which | head -n 1)
        case $which in
        "$prefix/share/corvida/configs/"*) ;;
        *)
            echo "install check: a default virtual board ($board) takes '$which', not an installed sample" >&2
            exit 1
            ;;
        esac
        # shellcheck disable=SC2086
        env -u CORVIDA_CONFIG_PATH XDG_CONFIG_HOME="$work/home" "$prefix/bin/corvida-vboard" $board -- \
            "$prefix/bin/corvida" capture -q -n 3 -o "$work/samples" >/dev/null
        [ "$(ls "$work/samples" | wc -l)" = 3 ] || { echo "install check: capture -n 3 saved no three frames" >&2; exit 1; }
        rm -rf "$work/samples"
    done
fi
# The Python package, when it was built, imports from the prefix with the
# installed libraries.
pydir=$(ls -d "$prefix"/lib/python3*/dist-packages 2>/dev/null | head -n 1)
if [ -n "$pydir" ]; then
    (cd "$work" && PYTHONPATH="$pydir" /usr/bin/python3 -c "import corvida; assert corvida.__file__.startswith('$pydir')")
    if [ -x "$prefix/bin/corvida-vboard" ]; then
        (cd "$work" && PYTHONPATH="$pydir" "$prefix/bin/corvida-vboard" -- /usr/bin/python3 -c \
            "import corvida; assert len(corvida.list_boards()) == 1")
    fi
fi
# The GStreamer element, when it was built: gst-inspect-1.0 finds and
# documents it in the installed plugin folder, and it finds the libraries.
if [ -e "$libdir/gstreamer-1.0/libgstcorvida.so" ]; then
    GST_PLUGIN_PATH="$libdir/gstreamer-1.0" GST_REGISTRY="$work/gst-registry.bin" \
        gst-inspect-1.0 corvidasrc | grep -q "timestamp-source"
    # The device monitor's launch line for the default virtual board streams
    # with the installed sample, no file named.
    if [ -x "$prefix/bin/corvida-vboard" ] && command -v gst-device-monitor-1.0 >/dev/null; then
        line=$(env -u CORVIDA_CONFIG_PATH XDG_CONFIG_HOME="$work/home" GST_PLUGIN_PATH="$libdir/gstreamer-1.0" \
            GST_REGISTRY="$work/gst-registry.bin" "$prefix/bin/corvida-vboard" -- gst-device-monitor-1.0 Video/Source |
            sed -n 's/^[[:space:]]*gst-launch-1.0 \(corvidasrc .*\) ! \.\.\.$/\1/p')
        [ -n "$line" ] || { echo "install check: the device monitor printed no launch line" >&2; exit 1; }
        # shellcheck disable=SC2086
        env -u CORVIDA_CONFIG_PATH XDG_CONFIG_HOME="$work/home" GST_PLUGIN_PATH="$libdir/gstreamer-1.0" \
            GST_REGISTRY="$work/gst-registry.bin" "$prefix/bin/corvida-vboard" -- \
            gst-launch-1.0 -q $line num-buffers=3 ! fakesink
    fi
fi
# corvida serve without --config serves the default virtual board from the
# installed sample and answers on 127.0.0.1 (ports the system picks).
if [ -x "$prefix/bin/corvida-serve" ] && [ -x "$prefix/bin/corvida-vboard" ]; then
    env -u CORVIDA_CONFIG_PATH XDG_CONFIG_HOME="$work/home" timeout 60 "$prefix/bin/corvida-vboard" -- \
        "$prefix/bin/corvida" serve --http-port 0 --rtsp-port 0 >"$work/serve.log" 2>&1 &
    server=$!
    web=""
    for _ in $(seq 150); do
        web=$(sed -n 's/^web: \(http[^ ]*\).*/\1/p' "$work/serve.log" | head -n 1)
        [ -n "$web" ] && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    answered=no
    if [ -n "$web" ] && /usr/bin/python3 -c "
import json, sys, urllib.request
boards = json.load(urllib.request.urlopen(sys.argv[1].rstrip('/') + '/api/boards', timeout=10))
sys.exit(0 if len(boards) == 1 else 1)" "$web"; then
        answered=yes
    fi
    kill -INT "$server" 2>/dev/null || true
    wait "$server" || true
    [ "$answered" = yes ] || { cat "$work/serve.log" >&2; echo "install check: corvida serve did not answer" >&2; exit 1; }
fi
# Man pages, completion and the udev rule come along.
installed="share/man/man1/corvida.1.gz share/bash-completion/completions/corvida lib/udev/rules.d/60-corvida.rules"
if [ -x "$prefix/bin/corvida-serve" ]; then
    installed="$installed share/man/man1/corvida-serve.1.gz lib/systemd/system/corvida-serve.service"
fi
for f in $installed; do
    if [ ! -f "$prefix/$f" ]; then
        echo "install check: $f is not installed" >&2
        exit 1
    fi
done
echo "install check ok"
