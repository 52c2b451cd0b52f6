#!/bin/bash
# A stop signal to zol2seamcheck while a case runs: the case's process group
# ends, the nonvolatile scratch store the check made is removed, standard
# error says so, and the check ends by that very signal. The case is held
# running by a call that never returns (the shim's view-scope.hang break)
# under a time limit longer than the test.
# Usage: interrupt.sh GOLDEN STORES "EMULATOR" SEAMCHECK_SHIM
set -u
golden=$1 stores=$2 emulator=$3 program=$4
. "$(dirname "$0")/../support/checks.sh"
cp "$stores"/view.zol2 "$scratch"/
cd "$scratch" || exit 1

# Each row: the signal, the exit status of a process it ends.
for row in "INT 130" "TERM 143" "HUP 129"; do
    sig=${row% *} want=${row#* }
    dir=$scratch/$sig
    mkdir "$dir"
    # shellcheck disable=SC2086
    ZOL2_SHIM_BREAK=view-scope.hang $emulator "$program" --scratch "nonvolatile:$dir/scratch" \
        --read-only nonvolatile:view.zol2 --view 3 --time-limit 600 >"$dir"/out 2>"$dir"/err &
    pid=$!
    for _ in $(seq 600); do
        grep -q '^ok   scope-not-view' "$dir"/out 2>/dev/null && break
        sleep 0.2
    done
    sleep 0.5  # into the call of snapshot-copies that never returns
    kill -s "$sig" "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" = "$want" ] || fail "SIG$sig: exit status $rc, expected $want"
    diff -u "$golden" "$dir"/out || fail "SIG$sig: standard output differs from $golden"
    printf 'zol2seamcheck: stopped by SIG%s during snapshot-copies\nzol2seamcheck: nonvolatile:%s removed\n' \
        "$sig" "$dir/scratch" >"$dir"/err.want
    diff -u "$dir"/err.want "$dir"/err || fail "SIG$sig: standard error differs"
    [ ! -e "$dir"/scratch ] || fail "SIG$sig: the scratch store was left behind"
    # No process of the run is left: each one's command line names $dir.
    left=$(ps -eo pid=,args= | awk -v d="$dir/scratch" 'index($0, d) && !/awk/')
    [ -z "$left" ] || fail "SIG$sig: processes left: $left"
done
exit $((failures > 0))
