#!/bin/bash
# What zol2seamcheck refuses, and that a refusal touches nothing: an existing
# store or file under the scratch name stays byte for byte as it was.
# Usage: refusals.sh WORKDIR STORES "EMULATOR" PROGRAM
set -u
work=$1 stores=$2 emulator=$3 program=$4
rm -rf "$work"
mkdir -p "$work"
cp "$stores"/kv.zol2 "$work"/store.zol2
printf 'not a store\n' >"$work"/plain
cp "$work"/store.zol2 "$work"/store.orig
cp "$work"/plain "$work"/plain.orig
failures=0
# Each row: the arguments, then the first line expected on standard error.
cases=(
    "--scratch nonvolatile:$work/store.zol2|zol2seamcheck: nonvolatile:$work/store.zol2 exists; name a store that does not"
    "--scratch nonvolatile:$work/plain|zol2seamcheck: nonvolatile:$work/plain exists; name a store that does not"
    "--scratch nonvolatile:relative|zol2seamcheck: --scratch wants volatile:NAME or nonvolatile:/PATH"
    "--scratch readonly:$work/x|zol2seamcheck: --scratch wants volatile:NAME or nonvolatile:/PATH"
    "--read-only nocolon|zol2seamcheck: --read-only wants a store URI, at most 8 of them"
    "--deleted 1|zol2seamcheck: unknown option, or --deleted or --view before any --read-only"
    "--read-only nonvolatile:$work/store.zol2 --view -1|zol2seamcheck: --view wants a number, not '-1'"
    "--codes 5|zol2seamcheck: --codes wants FIRST-LAST"
    "|zol2seamcheck: give --scratch, --read-only or both"
)
for row in "${cases[@]}"; do
    args=${row%%|*} want=${row#*|}
    # shellcheck disable=SC2086
    $emulator "$program" $args >"$work"/out 2>"$work"/err
    rc=$?
    got=$(head -n1 "$work"/err)
    if [ "$rc" != 2 ] || [ "$got" != "$want" ] || [ -s "$work"/out ]; then
        echo "FAIL: '$args': status $rc, stderr '$got', expected 2 and '$want', stdout empty"
        failures=$((failures + 1))
    fi
done
cmp "$work"/store.zol2 "$work"/store.orig || failures=$((failures + 1))
cmp "$work"/plain "$work"/plain.orig || failures=$((failures + 1))
exit $failures
