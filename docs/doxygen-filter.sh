#!/bin/sh
# Doxygen input filter for the public headers: their comments are plain C and
# C++ comments, written to be read in the header. This turns a comment that
# starts a line into a documentation block for what follows it, and a
# comment after a declaration into one for that declaration. A comment that
# stands before a run of declarations (no blank line between them, such as
# the register entry points of one width after another) documents each of
# them: the run becomes a Doxygen member group. Every header counts as
# documented, so that its functions, macros and types are listed (and
# warned about when undocumented). Line numbers stay as in the header.
# Markdown pages pass through unchanged.
case "$1" in
*.md) exec cat "$1" ;;
esac
exec awk '
function leading_comment(s) { return s ~ /^[ \t]*(\/\*|\/\/)/ }
function blank(s) { return s ~ /^[ \t]*$/ }
function ends_statement(s) { return s ~ /;[ \t]*((\/\*|\/\/).*)?$/ || s ~ /^[ \t]*#[ \t]*define[ \t]/ }
# A line that may be part of one member of a run: no type body, no
# preprocessor condition, not an override (an override takes the
# documentation of what it overrides).
function plain(s) {
    return s !~ /[{}]/ && s !~ /override/ && s !~ /^[ \t]*#[ \t]*(if|else|elif|endif|include|undef|pragma)/ &&
        s !~ /^[ \t]*(public|private|protected):/
}
# The last line of the member that starts at line i, or 0 when the lines
# there are no plain member.
function member_end(i) {
    for (; i <= n; i++) {
        if (blank(line[i]) || !plain(line[i]) || leading_comment(line[i])) return 0
        if (ends_statement(line[i])) return i
    }
    return 0
}
{ line[NR] = $0 }
END {
    n = NR
    in_block = 0
    for (i = 1; i <= n; i++) {
        s = line[i]
        # Find the comments standing on lines of their own: first[i] is the
        # first line of the comment that ends on line i.
        if (!in_block && s ~ /^[ \t]*\/\*/ && s !~ /\*\//) { in_block = 1; begin = i; continue }
        if (in_block) { if (s ~ /\*\//) { in_block = 0; mark[i] = 1; first[i] = begin } continue }
        if (leading_comment(s)) {
            mark[i] = 1
            first[i] = (i > 1 && mark[i - 1] && line[i - 1] ~ /^[ \t]*\/\// && s ~ /^[ \t]*\/\//) ? first[i - 1] : i
        }
    }
    for (i = 1; i < n; i++) {
        if (!mark[i] || leading_comment(line[i + 1])) continue
        start = i + 1
        members = 0
        last = 0
        while (start <= n) {
            e = member_end(start)
            if (!e) break
            members++
            last = e
            start = e + 1
        }
        # The group opens before the comment, which documents its first
        # member and so, distributed, all of them.
        if (members >= 2) { open_at[first[i]] = 1; close_after[last] = 1 }
    }
    pending_close = 0
    for (i = 1; i <= n; i++) {
        s = line[i]
        if (s ~ /^[ \t]*\/\*[^*!]/) sub(/\/\*/, "/**", s)
        else if (s ~ /^[ \t]*\/\/[^\/!]/) sub(/\/\//, "///", s)
        else if (s ~ /[;,{][ \t]*\/\*[^*!<]/) sub(/\/\*/, "/**<", s)
        else if (s ~ /[;,{][ \t]*\/\/[^\/!<]/) sub(/\/\//, "///<", s)
        # The group closes at the start of the next line, clear of a
        # trailing comment on the last member.
        if (open_at[i]) s = "/**@{*/ " s
        if (pending_close) { s = "/**@}*/ " s; pending_close = 0 }
        if (close_after[i]) pending_close = 1
        print s
    }
    if (pending_close) print "/**@}*/"
    print "/** @file */"
}' "$1"
