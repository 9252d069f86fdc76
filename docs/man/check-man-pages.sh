#!/bin/sh
# Checks the man pages against the programs: every command and option that
# a program's --help names (and, for corvida, each command's --help) must be
# in its page, and groff must format the pages without a warning.
#   docs/man/check-man-pages.sh CORVIDA CORVIDA_VBOARD MAN_FOLDER [CORVIDA_SERVE]
# (an empty CORVIDA_VBOARD or CORVIDA_SERVE: that program is not built).
set -eu
corvida=$1
vboard=$2
man=$3
serve=${4:-}
status=0

# The words of a page as printed: roff escapes of "-" removed.
page_text() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$1"; }

# check PAGE WORD...: complain about every option or command not in PAGE.
check() {
    page=$1
    shift
    text=$(page_text "$page")
    for word in "$@"; do
        if ! printf '%s\n' "$text" | grep -q -e "$word\\([^a-z0-9-]\\|\$\\)"; then
            case "$word" in
            "^"*) what="exit status ${word##*]}" ;;
            *) what=$word ;;
            esac
            echo "$(basename "$page"): $what is not described" >&2
            status=1
        fi
    done
}

options() { grep -o -e '--[a-z][a-z0-9-]*' -e '^ *-[a-zA-Z],' | tr -d ' ,' | sort -u; }

commands=$("$corvida" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
[ -n "$commands" ] || { echo "no commands in corvida --help" >&2; exit 1; }
# shellcheck disable=SC2046
check "$man/corvida.1" $commands $("$corvida" --help | options)
for c in $commands; do
    # shellcheck disable=SC2046
    check "$man/corvida.1" $("$corvida" "$c" --help | options)
done
# Every exit status of the tool's list.
# shellcheck disable=SC2046
check "$man/corvida.1" $("$corvida" --help | awk '/^Exit status:/ { on = 1; next } on && /^  [0-9]/ { print "^\\.B[[:space:]]" $1 }')

if [ -n "$vboard" ]; then
    # shellcheck disable=SC2046
    check "$man/corvida-vboard.1" $("$vboard" --help | options)
fi

if [ -n "$serve" ]; then
    # shellcheck disable=SC2046
    check "$man/corvida-serve.1" $("$serve" --help | options)
    # shellcheck disable=SC2046
    check "$man/corvida-serve.1" $("$serve" --help | awk '/^Exit status:/ { on = 1; next } on && /^  [0-9]/ { print "^\\.B[[:space:]]" $1 }')
fi

if command -v groff >/dev/null 2>&1; then
    for page in "$man"/*.1; do
        warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
        if [ -n "$warnings" ]; then
            printf '%s: %s\n' "$(basename "$page")" "$warnings" >&2
            status=1
        fi
    done
fi
exit $status
