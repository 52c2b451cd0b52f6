#!/bin/bash
# Runs zol2seamcheck (or its shim build) on copies of the byte order fixture
# stores in a scratch directory, and compares its whole output and its exit
# status with the expected ones.
# The expected output is BASE, the sound library's whole report, with the
# lines GOLDEN holds put in place of BASE's lines for those cases (see
# expected_output in common.sh): a break's golden holds only the lines it
# changes, so a new case changes BASE alone. GOLDEN may be BASE itself.
# With SEAM_FACTS set (a zol2dump program) every store gets its facts.
# Usage: run.sh BASE GOLDEN STATUS STORES "EMULATOR" PROGRAM [ARG...]
set -u
base=$1 golden=$2 status=$3 stores=$4 emulator=$5 program=$6
shift 6
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/common.sh"
run_seamcheck "$scratch" "$stores" "$emulator" "$program" "$@"
rc=$?
expected_output "$base" "$golden" "$scratch"/expected.txt || fail "$golden does not fit $base"
diff -u "$scratch"/expected.txt "$scratch"/out.txt || fail "output differs from $golden over $base"
[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
[ ! -e "$scratch"/scratch ] || fail "the scratch store was left behind"
exit $((failures > 0))
