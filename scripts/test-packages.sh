#!/bin/sh
# Builds the Debian packages, checks them with lintian, installs them with
# apt into a fresh Debian 12 root (debootstrap, from the machine's configured
# Debian mirror) and tries them there as a user would: the tool, the man
# pages, pkg-config, the C example built against the development package,
# and the virtual board. Run as root.
#   scripts/test-packages.sh
# The debootstrap download is cached in build-deb/debootstrap/, the packages
# that apt fetches in build-deb/apt-archives/, so that reruns are fast.
set -eu
cd "$(dirname "$0")/.."
top=$PWD

scripts/build-packages.sh >/dev/null
debs=$(ls "$top"/build-deb/packages/*.deb)
echo "packages:"
for deb in $debs; do
    echo "  $(basename "$deb")"
done

echo "lintian:"
# Errors fail the run; warnings are shown.
# shellcheck disable=SC2086
lintian --fail-on error --tag-display-limit 0 $debs 2>&1 | grep -v "running with root privileges" || true
# shellcheck disable=SC2086
lintian --fail-on error -q $debs >/dev/null 2>&1 || {
    echo "lintian reports errors" >&2
    exit 1
}

# The Debian mirror this machine's apt uses (deb822 or one-line sources).
mirror=$(awk '
    /^URIs:/ { uris = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = 1 }
    /^[[:space:]]*$/ { if (found && uris) { print uris; exit } uris = ""; found = 0 }
    END { if (found && uris) print uris }
' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

cache="$top/build-deb/debootstrap"
archives="$top/build-deb/apt-archives"
tarball="$cache/bookworm-minbase.tgz"
mkdir -p "$cache" "$archives/partial"
if [ ! -s "$tarball" ]; then
    echo "debootstrap: downloading bookworm from $mirror"
    rm -rf "$cache/download"
    # One retry: the download is the step that meets the network.
    debootstrap --variant=minbase --make-tarball="$tarball.new" bookworm "$cache/download" "$mirror" >/dev/null ||
        debootstrap --variant=minbase --make-tarball="$tarball.new" bookworm "$cache/download" "$mirror" >/dev/null
    mv "$tarball.new" "$tarball"
    rm -rf "$cache/download"
fi

root=$(mktemp -d "$top/build-deb/root.XXXXXX")
cleanup() {
    for m in "$root/var/cache/apt/archives" "$root/proc" "$root/dev"; do
        if mountpoint -q "$m" 2>/dev/null; then umount -l "$m" || true; fi
    done
    # Never remove through a mount that is still there (the host's /dev).
    if grep -q " $root/" /proc/mounts; then
        echo "package check: $root still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT INT TERM

echo "debootstrap: a fresh bookworm root"
debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" >/dev/null
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind "$archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# Keep what apt downloads for the next run.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/01keep-debs"
# The cache belongs to root outside; apt need not drop privileges for it.
echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/01sandbox"
echo 'Acquire::Retries "3";' >"$root/etc/apt/apt.conf.d/01retries"

mkdir -p "$root/tmp/debs" "$root/tmp/example"
# shellcheck disable=SC2086
cp $debs "$root/tmp/debs/"
cp examples/c/capture_frames.c "$root/tmp/example/"

cat >"$root/tmp/check.sh" <<'EOF'
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
apt-get update -qq
# The packages, their dependencies as apt resolves them, and what the checks
# use: a C compiler, pkg-config and man.
extra=""
# gst-inspect-1.0, to load the GStreamer element.
if ls /tmp/debs/gstreamer1.0-corvida_*.deb >/dev/null 2>&1; then
    extra="gstreamer1.0-tools"
fi
apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb gcc libc6-dev pkgconf man-db $extra >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; exit 1; }

echo "== corvida --version"
corvida --version
corvida-vboard --version
pages="/usr/share/man/man1/corvida.1.gz /usr/share/man/man1/corvida-vboard.1.gz"
if dpkg-query -W corvida-serve >/dev/null 2>&1; then
    pages="$pages /usr/share/man/man1/corvida-serve.1.gz"
fi
for page in $pages; do
    echo "== man -l $page"
    MANWIDTH=80 man -l "$page" >/tmp/page.txt 2>/tmp/page.err
    if [ -s /tmp/page.err ] || [ ! -s /tmp/page.txt ]; then
        cat /tmp/page.err
        exit 1
    fi
    head -n 3 /tmp/page.txt
done
echo "== pkg-config --cflags corvida"
pkg-config --cflags corvida
test -f "$(pkg-config --variable=includedir corvida)/corvida/corvida.h"
echo "== the C example against the development package"
cc -std=c99 -Wall -Wextra -Werror -o /tmp/example/capture_frames /tmp/example/capture_frames.c \
    $(pkg-config --cflags --libs corvida_bringup)
corvida-vboard -- /tmp/example/capture_frames /usr/share/corvida/configs/vga-raw8.cfg 2
echo "== corvida-vboard -- corvida list"
corvida-vboard -- corvida list
echo "== corvida capture from a virtual board"
cd /tmp
corvida-vboard -- corvida capture -q -n 3 -o /tmp/frames /usr/share/corvida/configs/vga-raw8.cfg
test "$(ls /tmp/frames | wc -l)" -eq 3
if dpkg-query -W python3-corvida >/dev/null 2>&1; then
    echo "== the Python module"
    python3 -c 'import corvida; print(corvida.__name__, "from", corvida.__file__)'
    corvida-vboard -- python3 -c "import corvida; print(corvida.list_boards())"
fi
if dpkg-query -W gstreamer1.0-corvida >/dev/null 2>&1; then
    echo "== the GStreamer element"
    for plugin in $(dpkg -L gstreamer1.0-corvida | grep '\.so$'); do
        gst-inspect-1.0 "$plugin" >/tmp/gst.txt
        head -n 12 /tmp/gst.txt
    done
fi
if dpkg-query -W corvida-serve >/dev/null 2>&1; then
    echo "== corvida serve --help, and its systemd unit"
    corvida serve --help | head -n 1
    test -f /usr/lib/systemd/system/corvida-serve.service || test -f /lib/systemd/system/corvida-serve.service
fi
echo "== the udev rule, the completion and the API reference are installed"
test -f /usr/lib/udev/rules.d/60-corvida.rules
test -f /usr/share/bash-completion/completions/corvida
test -f /usr/share/doc/corvida-doc/html/index.html
EOF
chmod +x "$root/tmp/check.sh"
echo "chroot: installing the packages with apt and trying them"
chroot "$root" /tmp/check.sh
echo "package check ok"
