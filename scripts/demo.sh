#!/bin/sh
# The main job: builds the SDK, starts a virtual camera board and shows what
# the library finds on it.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs"
if [ -x build/tools/corvida-demo ]; then
    exec build/tools/corvida-demo "$@"
fi
echo "corvida demo is not built yet"
