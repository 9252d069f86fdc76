#!/bin/sh
# Writes the API reference into OUTPUT_DIR/html; fails, naming each, when a
# public declaration is undocumented or Doxygen warns about anything else.
# Run from the top of the source tree.
#   docs/run-doxygen.sh DOXYGEN OUTPUT_DIR
set -eu
doxygen=$1
out=$2
mkdir -p "$out"
log="$out/warnings.log"
(
    cat docs/Doxyfile
    echo "OUTPUT_DIRECTORY = $out"
    echo "WARN_LOGFILE = $log"
) | "$doxygen" - >/dev/null
if [ -s "$log" ]; then
    cat "$log" >&2
    echo "API reference: $(wc -l <"$log") warnings (see above)" >&2
    exit 1
fi
