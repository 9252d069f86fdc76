#!/bin/sh
# Checks that every C and C++ file of the repository is formatted as the
# repository's .clang-format says; lists those that are not and exits 1.
#   scripts/check-format.sh          every tracked file
#   scripts/check-format.sh --fix    formats them in place instead
set -eu
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 2; }
fix=false
[ "${1:-}" = "--fix" ] && fix=true

files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if $fix; then
    # shellcheck disable=SC2086
    clang-format -i $files
    exit 0
fi
status=0
for f in $files; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f (clang-format -i $f)" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "check-format: $(echo "$files" | wc -l) files formatted"
exit $status
