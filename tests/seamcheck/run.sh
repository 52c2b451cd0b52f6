#!/bin/bash
# Runs zol2seamcheck (or its shim build) on copies of the byte order fixture
# stores in a scratch directory, and compares its whole output and its exit
# status with the expected ones.
# The expected output is BASE, the sound library's whole report, with the
# line of each case that GOLDEN holds put in place of BASE's line for that
# case: a break's golden holds only the lines it changes, so a new case
# changes BASE alone. GOLDEN may be BASE itself.
# Usage: run.sh BASE GOLDEN STATUS STORES "EMULATOR" PROGRAM [ARG...]
set -u
base=$1 golden=$2 status=$3 stores=$4 emulator=$5 program=$6
shift 6
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/common.sh"
run_seamcheck "$scratch" "$stores" "$emulator" "$program" "$@"
rc=$?
if [ "$golden" = "$base" ]; then
    cp "$base" "$scratch"/expected.txt
else
    # A line for a case BASE lacks, or one BASE already holds, is a stale golden.
    awk -v golden="$golden" '
        function case_of(line) { split(line, f, " "); sub(/:$/, "", f[2]); return f[2] }
        FILENAME == ARGV[1] { name = case_of($0); want[name] = $0; unused[name] = 1; next }
        {
            name = case_of($0)
            if (name in want) {
                if (want[name] == $0) { print golden ": the line of " name " is the sound one" > "/dev/stderr"; bad = 1 }
                print want[name]; delete unused[name]
            } else {
                print
            }
        }
        END {
            for (name in unused) { print golden ": no case " name " in the sound report" > "/dev/stderr"; bad = 1 }
            exit bad
        }' "$golden" "$base" >"$scratch"/expected.txt || fail "$golden does not fit $base"
fi
diff -u "$scratch"/expected.txt "$scratch"/out.txt || fail "output differs from $golden over $base"
[ "$rc" = "$status" ] || fail "exit status $rc, expected $status"
[ ! -e "$scratch"/scratch ] || fail "the scratch store was left behind"
exit $((failures > 0))
