#!/bin/bash
# zol2seamcheck with as little as a porting engineer may know: a volatile
# scratch store and one store to read. What stays on the device is said
# first, before any case runs; the whole output, both streams, is compared.
# Nothing in the seam removes a volatile store: its name is an absolute path
# in the test's scratch directory, which the host library takes for the
# store's file, so the store goes with the directory.
# Usage: minimal.sh GOLDEN STORES "EMULATOR" PROGRAM
set -u
golden=$1 stores=$2 emulator=$3 program=$4
. "$(dirname "$0")/../support/checks.sh"
name=$scratch/volatile-scratch
cp "$stores"/rux4.zol2 "$scratch"/
cd "$scratch" || exit 1
# shellcheck disable=SC2086
$emulator "$program" --scratch "volatile:$name" --read-only nonvolatile:rux4.zol2 >out.txt 2>&1
rc=$?
sed -i "s#$name#NAME#g" out.txt
diff -u "$golden" out.txt || fail "output differs from $golden"
[ "$rc" = 0 ] || fail "exit status $rc, expected 0"
[ -e "$name" ] || fail "the volatile store is not at $name: it was left elsewhere"
exit $((failures > 0))
