#!/bin/bash
# The shared libraries a program names (NEEDED) must be exactly the ones
# given, besides its own program interpreter (glibc's loader, which every
# dynamic program loads anyway).
# Usage: needed_check.sh READELF PROGRAM LIBRARY...
set -u
readelf=$1 program=$2
shift 2
needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort) || exit 1
interp=$("$readelf" -l "$program" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
expected=$(printf '%s\n' "$@" "${interp##*/}" | sort -u)
extra=$(comm -23 <(echo "$needed") <(echo "$expected"))
missing=$(comm -13 <(echo "$needed") <(printf '%s\n' "$@" | sort -u))
if [ -n "$extra$missing" ]; then
    echo "$program: NEEDED is:"
    echo "$needed"
    [ -z "$extra" ] || echo "not allowed: $extra"
    [ -z "$missing" ] || echo "missing: $missing"
    exit 1
fi
echo "$program: NEEDED" $needed
