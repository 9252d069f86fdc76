#!/bin/bash
# Checks the bash completion against the tool: it offers every command, and
# for each command every long option that the command's --help names.
#   dist/bash-completion/check-completion.sh CORVIDA
set -u
corvida=$1
# shellcheck source=/dev/null
source "$(dirname "$0")/corvida"
status=0

complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _corvida
    printf '%s\n' "${COMPREPLY[@]}"
}

commands=$("$corvida" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
offered=$(complete_words corvida "")
for c in $commands; do
    grep -qx -- "$c" <<<"$offered" || { echo "completion: command $c is not offered" >&2; status=1; }
done
for c in $commands; do
    # The commands with a subcommand: complete after one that takes options.
    case $c in
    ctrl) words=(corvida ctrl set --) ;;
    reg) words=(corvida reg read --) ;;
    userdata) words=(corvida userdata write --) ;;
    rec) words=(corvida rec export --) ;;
    *) words=(corvida "$c" --) ;;
    esac
    offered=$(complete_words "${words[@]}")
    for option in $("$corvida" "$c" --help | grep -E '^ +-' | grep -o -e '--[a-z][a-z0-9-]*' | sort -u); do
        grep -qx -- "$option" <<<"$offered" || {
            echo "completion: $c $option is not offered" >&2
            status=1
        }
    done
done
exit $status
