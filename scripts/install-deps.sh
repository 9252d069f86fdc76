#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when they are all present. Run as root (or with sudo).
#   scripts/install-deps.sh          native build, tests, demo, API reference, packages
#   scripts/install-deps.sh --armhf  also the armhf cross-build and emulator
#   scripts/install-deps.sh --fuzz   also clang and its runtimes for the fuzz targets
# With npm present it also puts the MCAP project's reader, for the MCAP
# export tests only, into CORVIDA_TEST_NODE_DIR (default
# /opt/corvida-test-node): Debian has no MCAP package.
set -eu

packages="build-essential cmake pkg-config clang-format file
libusb-1.0-0-dev liblua5.4-dev umockdev libumockdev-dev libglib2.0-dev
googletest libgtest-dev libbenchmark-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev
doxygen groff-base dpkg-dev fakeroot lintian debootstrap debian-archive-keyring
libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps
python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pil
libgstrtspserver-1.0-dev libsoup-3.0-dev libjson-glib-dev gstreamer1.0-rtsp gstreamer1.0-plugins-ugly
gstreamer1.0-plugins-bad libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice libnice-dev gstreamer1.0-libav
python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0 gir1.2-nice-0.1
chromium chromium-driver python3-selenium ffmpeg valgrind python3-opencv"

armhf=0
fuzz=0
for arg in "$@"; do
    case "$arg" in
    --armhf) armhf=1 ;;
    --fuzz) fuzz=1 ;;
    *)
        echo "usage: $0 [--armhf] [--fuzz]" >&2
        exit 2
        ;;
    esac
done

if [ "$armhf" -eq 1 ]; then
    packages="$packages crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
libusb-1.0-0-dev:armhf liblua5.4-dev:armhf libgtest-dev:armhf
libjpeg62-turbo-dev:armhf libpng-dev:armhf zlib1g-dev:armhf libumockdev0:armhf libglib2.0-dev:armhf
libbenchmark-dev:armhf"
fi

if [ "$fuzz" -eq 1 ]; then
    packages="$packages clang libclang-rt-14-dev"
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

# @mcap/core reads and validates MCAP files; @foxglove/rosmsg and
# rosmsg2-serialization decode ROS 2 messages from their schemas.
install_test_node() {
    node_dir="${CORVIDA_TEST_NODE_DIR:-/opt/corvida-test-node}"
    if ! command -v npm >/dev/null 2>&1; then
        echo "npm not found: the MCAP export round-trip tests will be skipped"
        return 0
    fi
    have=1
    for m in @mcap/core @foxglove/crc @foxglove/rosmsg @foxglove/rosmsg2-serialization; do
        [ -d "$node_dir/node_modules/$m" ] || have=0
    done
    [ "$have" -eq 1 ] && return 0
    echo "installing the MCAP reader for the tests into $node_dir (npm)"
    $sudo mkdir -p "$node_dir"
    if ! $sudo npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error \
        @mcap/core@2 @foxglove/crc@0 @foxglove/rosmsg@5 @foxglove/rosmsg2-serialization@3; then
        echo "warning: npm could not install the MCAP reader: the MCAP export round-trip tests will be skipped"
    fi
}

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -z "$missing" ]; then
    install_test_node
    exit 0
fi

echo "installing:$missing"
if [ "$armhf" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
fi
# A package manager busy elsewhere (unattended upgrades, another install) is
# waited for, up to CORVIDA_APT_LOCK_TIMEOUT seconds, instead of failing at
# once.
lock_wait="-o DPkg::Lock::Timeout=${CORVIDA_APT_LOCK_TIMEOUT:-600}"
# shellcheck disable=SC2086
$sudo apt-get $lock_wait update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock_wait install -y -qq --no-install-recommends $missing
install_test_node
