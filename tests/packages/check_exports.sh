#!/bin/sh
# The installed shared libraries (those with a soname version) export their C interface and
# nothing else: a C++ symbol among their exports is the C++ support code that they carry inside,
# which would then take the place of a C++ program's own.
set -eu
build=$1
checked=0
bad=0
for lib in "$build"/lib/lib*.so.[0-9]*.[0-9]*; do
  [ -f "$lib" ] && [ ! -L "$lib" ] || continue
  checked=$((checked + 1))
  leaked=$(nm -D --defined-only "$lib" | awk '$3 ~ /^_Z/ { print $3 }')
  if [ -n "$leaked" ]; then
    echo "$(basename "$lib") exports $(echo "$leaked" | wc -l) C++ symbols, such as $(echo "$leaked" | head -n 1)"
    bad=1
  fi
done
[ "$checked" -gt 0 ] || { echo "no versioned shared libraries in $build/lib"; exit 1; }
echo "$checked libraries checked"
exit $bad
