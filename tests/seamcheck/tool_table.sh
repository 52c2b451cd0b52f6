#!/bin/bash
# For every break of the shim: either zol2seamcheck exits 1, or zol2dump
# linked with the same broken library prints, in every mode of the byte
# order fixture dumps, exactly what it prints with the sound library. A
# break that changes the tool's output and passes the check is a hole in
# the check.
# Usage: tool_table.sh STORES "EMULATOR" SEAMCHECK_SHIM ZOL2DUMP_SHIM BYTEORDER_DIR CODES BREAK...
set -u
stores=$1 emulator=$2 seamcheck=$3 zol2dump=$4 byteorder=$5 codes=$6
shift 6
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/common.sh"
export ZOL2_EMULATOR=$emulator

# 0 if every fixture dump with the broken library matches the sound one.
dumps_unchanged() {
    local line name store scheme options status=0
    while IFS='|' read -r name store scheme options; do
        name=$(echo $name) store=$(echo $store) scheme=$(echo $scheme)
        # shellcheck disable=SC2086
        bash "$byteorder"/dump_fixture.sh "$zol2dump" "$stores/$store.zol2" "$scheme" \
            "$byteorder/golden/$name.out" $options >/dev/null || status=1
    done < <(grep '^[a-z]' "$byteorder"/cases.txt)
    return $status
}

for b in "$@"; do
    dir=$scratch/$b
    mkdir "$dir"
    ZOL2_SHIM_BREAK=$b run_seamcheck "$dir" "$stores" "$emulator" "$seamcheck" --codes "$codes" \
        --newest=last
    rc=$?
    if [ "$rc" = 1 ]; then
        printf '%-24s caught by the check\n' "$b"
    elif [ "$rc" = 0 ] && ZOL2_SHIM_BREAK=$b dumps_unchanged; then
        printf '%-24s passes the check; every dump unchanged\n' "$b"
    else
        fail "$b: the check exits $rc and the tool's output changes"
    fi
done
exit $((failures > 0))
