#!/bin/sh
# Doxygen input filter for the public headers: their comments are plain C and
# C++ comments, written to be read in the header. This turns a comment that
# starts a line into a documentation block for what follows it, and a
# comment after a declaration into one for that declaration. Markdown pages
# pass through unchanged.
case "$1" in
*.md) exec cat "$1" ;;
esac
exec sed \
    -e 's|^\([[:space:]]*\)/\*\([^*!]\)|\1/**\2|' \
    -e 's|^\([[:space:]]*\)//\([^/!]\)|\1///\2|' \
    -e 's|\([;,{]\)\([[:space:]]*\)/\*\([^*!<]\)|\1\2/**<\3|' \
    -e 's|\([;,{]\)\([[:space:]]*\)//\([^/!<]\)|\1\2///<\3|' \
    "$1"
