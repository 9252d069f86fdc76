#!/bin/sh
# docs_agree_test.sh SOURCE_DIR BUILD_DIR TOOL
# The documentation names what the build makes: every command of the tool
# has its section in docs/tool.md; every shared library, pkg-config file,
# CMake target and Debian package is in the README (libraries also in
# docs/getting-started.md); every exception class of the Python package is
# in docs/python.md. Fails naming each thing that has no doc line.
set -eu
source=$1 build=$2 tool=$3
status=0

# missing WHAT DOC TEXT: complain when DOC does not contain TEXT.
missing() {
    if ! grep -qF -- "$3" "$source/$2"; then
        echo "$2 does not name $1 $3" >&2
        status=1
    fi
}

commands=$("$tool" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
[ -n "$commands" ] || { echo "no commands in corvida --help" >&2; exit 1; }
for command in $commands; do
    missing "the command" docs/tool.md "## \`$command\`"
done

found=0
for library in "$build"/lib*.so.0; do
    [ -e "$library" ] || continue
    found=1
    name=$(basename "$library" .so.0)
    missing "the library" README.md "\`$name\`"
    missing "the library" docs/getting-started.md "\`$name\`"
done
[ "$found" = 1 ] || { echo "no shared libraries in $build" >&2; exit 1; }

for pc in "$build"/*.pc; do
    [ -e "$pc" ] || continue
    missing "the pkg-config file" README.md "\`$(basename "$pc")\`"
done

# The installed CMake targets: those of the export set.
targets=$(sed -n 's/^install(TARGETS \(.*\) EXPORT CorvidaTargets.*/\1/p' "$source/cmake/CorvidaInstall.cmake")
[ -n "$targets" ] || { echo "no exported targets in cmake/CorvidaInstall.cmake" >&2; exit 1; }
for target in $targets; do
    missing "the CMake target" README.md "\`Corvida::$target\`"
done

# The Debian packages: "component:package:section" entries.
packages=$(sed -n 's/^ *"[a-z]*:\([a-z0-9.+-]*\):[a-z]*"*)*$/\1/p' "$source/cmake/CorvidaPackaging.cmake")
[ -n "$packages" ] || { echo "no packages in cmake/CorvidaPackaging.cmake" >&2; exit 1; }
for package in $packages; do
    missing "the package" README.md "\`$package\`"
done

classes=$(sed -n 's/^class \([A-Za-z]*Error\)(.*/\1/p' "$source/python/corvida/_errors.py")
[ -n "$classes" ] || { echo "no exception classes in python/corvida/_errors.py" >&2; exit 1; }
for class in $classes; do
    grep -qF -e "\`$class\`" -e "\`corvida.$class\`" "$source/docs/python.md" || {
        echo "docs/python.md does not name the exception class $class" >&2
        status=1
    }
done
exit $status
