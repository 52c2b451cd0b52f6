#!/bin/bash
# Runs zol2seamcheck (or its shim build) on copies of the byte order fixture
# stores in a scratch directory, and compares its whole output and its exit
# status with the expected ones.
# Usage: run.sh GOLDEN STATUS STORES "EMULATOR" PROGRAM [--codes A-B]
set -u
golden=$1 status=$2 stores=$3 emulator=$4 program=$5
shift 5
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/common.sh"
run_seamcheck "$scratch" "$stores" "$emulator" "$program" "$@"
rc=$?
diff -u "$golden" "$scratch"/out.txt || fail "output differs from $golden"
[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
[ ! -e "$scratch"/scratch ] || fail "the scratch store was left behind"
exit $((failures > 0))
