#!/bin/bash
# Runs zol2seamcheck (or its shim build) on copies of the byte order fixture
# stores, in a fresh scratch directory, and compares its whole output and its
# exit status with the expected ones.
# Usage: run.sh GOLDEN STATUS WORKDIR STORES "EMULATOR" PROGRAM [--codes A-B]
set -u
golden=$1 status=$2 work=$3 stores=$4 emulator=$5 program=$6
shift 6
rm -rf "$work"
mkdir -p "$work"
cp "$stores"/kv.zol2 "$stores"/view.zol2 "$stores"/rux4.zol2 "$stores"/rux5.zol2 "$work"/
cd "$work" || exit 1
# Relative store names keep the output the same in every checkout.
# shellcheck disable=SC2086
$emulator "$program" --scratch "nonvolatile:$PWD/scratch" \
    --read-only nonvolatile:kv.zol2 --deleted 1 \
    --read-only nonvolatile:view.zol2 --deleted 1 --view 3 \
    --read-only nonvolatile:rux4.zol2 --read-only nonvolatile:rux5.zol2 "$@" >out.txt
rc=$?
fail=0
if ! diff -u "$golden" out.txt; then
    fail=1
fi
if [ "$rc" != "$status" ]; then
    echo "exit status $rc, expected $status"
    fail=1
fi
if [ -e scratch ]; then
    echo "the scratch store was left behind"
    fail=1
fi
exit $fail
