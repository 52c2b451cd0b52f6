#!/bin/bash
# What zol2seamcheck refuses, and that a refusal touches nothing: an existing
# store or file under the scratch name stays byte for byte as it was.
# Usage: refusals.sh STORES "EMULATOR" PROGRAM VERSION
set -u
stores=$1 emulator=$2 program=$3 version=$4
. "$(dirname "$0")/../support/checks.sh"
work=$scratch
cp "$stores"/kv.zol2 "$work"/store.zol2
printf 'not a store\n' >"$work"/plain
cp "$work"/store.zol2 "$work"/store.orig
cp "$work"/plain "$work"/plain.orig
# Each row: the arguments, then the first line expected on standard error.
cases=(
    "--scratch nonvolatile:$work/store.zol2|zol2seamcheck: nonvolatile:$work/store.zol2 exists; name a store that does not"
    "--scratch nonvolatile:$work/plain|zol2seamcheck: nonvolatile:$work/plain exists; name a store that does not"
    "--scratch nonvolatile:relative|zol2seamcheck: --scratch wants volatile:NAME or nonvolatile:/PATH"
    "--scratch readonly:$work/x|zol2seamcheck: --scratch wants volatile:NAME or nonvolatile:/PATH"
    "--read-only nocolon|zol2seamcheck: --read-only wants a store URI, at most 8 of them"
    "--deleted 1|zol2seamcheck: unknown option, an option without its argument, or --deleted, --view, --file, --keys, --versions or --expect before any --read-only"
    "-- --scratch nonvolatile:$work/new|zol2seamcheck: unexpected argument '--scratch'"
    "--read-only nonvolatile:$work/store.zol2 --newest=oldest|zol2seamcheck: --newest wants first, last or highest"
    "--read-only nonvolatile:$work/store.zol2 --view -1|zol2seamcheck: --view wants a number, not '-1'"
    "--read-only nonvolatile:$work/store.zol2 --keys 12x|zol2seamcheck: --keys wants a number, not '12x'"
    "--read-only nonvolatile:$work/store.zol2 --versions -3|zol2seamcheck: --versions wants a number, not '-3'"
    "--expect $work/plain|zol2seamcheck: unknown option, an option without its argument, or --deleted, --view, --file, --keys, --versions or --expect before any --read-only"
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
        fail "'$args': status $rc, stderr '$got', expected 2 and '$want', stdout empty"
    fi
done
# --version as the other programs give it; -- ends the options.
$emulator "$program" --version >"$work"/out 2>"$work"/err
rc=$?
[ "$rc" = 0 ] && [ "$(cat "$work"/out)" = "zol2seamcheck $version" ] && [ ! -s "$work"/err ] ||
    fail "--version: status $rc, '$(cat "$work"/out)'"
$emulator "$program" --read-only "nonvolatile:$work/store.zol2" >"$work"/plain.out
$emulator "$program" --read-only "nonvolatile:$work/store.zol2" -- >"$work"/out 2>"$work"/err
rc=$?
[ "$rc" = 0 ] && cmp -s "$work"/plain.out "$work"/out || fail "options ended by --: status $rc"
cmp "$work"/store.zol2 "$work"/store.orig || fail "the existing store changed"
cmp "$work"/plain "$work"/plain.orig || fail "the existing file changed"
exit $((failures > 0))
