#!/bin/bash
# Runs zol2seamcheck (or its shim build) on copies of the byte order fixture
# stores in a scratch directory, and compares its whole output and its exit
# status with the expected ones.
# Usage: run.sh GOLDEN STATUS STORES "EMULATOR" PROGRAM [--codes A-B]
set -u
golden=$1 status=$2 stores=$3 emulator=$4 program=$5
shift 5
. "$(dirname "$0")/../support/checks.sh"
cp "$stores"/kv.zol2 "$stores"/view.zol2 "$stores"/rux4.zol2 "$stores"/rux5.zol2 "$scratch"/
cd "$scratch" || exit 1
# Relative store names keep the output the same in every checkout.
# shellcheck disable=SC2086
$emulator "$program" --scratch "nonvolatile:$scratch/scratch" \
    --read-only nonvolatile:kv.zol2 --deleted 1 \
    --read-only nonvolatile:view.zol2 --deleted 1 --view 3 \
    --read-only nonvolatile:rux4.zol2 --read-only nonvolatile:rux5.zol2 "$@" >out.txt
rc=$?
diff -u "$golden" out.txt || fail "output differs from $golden"
[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
[ ! -e scratch ] || fail "the scratch store was left behind"
exit $((failures > 0))
