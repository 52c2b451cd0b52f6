#!/bin/bash
# fetch-no-scan on a store of 10,000 live keys, built here: the sound
# library passes it, the shim's scanning lookup fails it. The whole output is
# compared, with the timings in the case's line put as '#'. A scanning
# lookup makes every case that looks all keys up take minutes under an
# emulator, hence the long time limit.
# Usage: no_scan.sh GOLDEN_DIR "EMULATOR" ZOL2STORE SEAMCHECK SEAMCHECK_SHIM
set -u
golden=$1 emulator=$2 zol2store=$3 seamcheck=$4 shim=$5
. "$(dirname "$0")/../support/checks.sh"
cd "$scratch" || exit 1
awk 'BEGIN { print "kind kv"; for (i = 0; i < 10000; i++) printf "entry \"key%05d\" \"value %d\"\n", i, i; print "end 10000" }' >big.txt
# shellcheck disable=SC2086
$emulator "$zol2store" build big.txt big.zol2 || fail "zol2store build failed"

# Runs PROGRAM on the store; compares its output and status with GOLDEN's.
check() {
    local name=$1 status=$2 program=$3 rc
    # shellcheck disable=SC2086
    $emulator "$program" --read-only nonvolatile:big.zol2 --time-limit 900 >"$name.txt" 2>&1
    rc=$?
    sed -E -i '/^[a-zA-Z]+ +fetch-no-scan:/ s#[0-9]+/[0-9]+ us#\#/\# us#g' "$name.txt"
    diff -u "$golden/$name.out" "$name.txt" || fail "$name: output differs from $golden/$name.out"
    [ "$rc" = "$status" ] || fail "$name: exit status $rc, expected $status"
}
check no_scan.sound 0 "$seamcheck"
ZOL2_SHIM_BREAK=fetch-no-scan check no_scan.scanning 1 "$shim"
exit $((failures > 0))
