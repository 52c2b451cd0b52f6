#!/bin/bash
# For every break of the shim: either zol2seamcheck exits 1 with every fact
# of the fixture stores given, or it passes (a warning at most) and zol2dump
# linked with the same broken library prints, in every mode of the byte
# order fixture dumps, exactly what it prints with the sound library. A
# break that changes the tool's output and passes the check is a hole in the
# check. Each line also says whether the check catches the break with no
# fact given.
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
    mkdir "$scratch/$b" "$scratch/$b.facts"
    ZOL2_SHIM_BREAK=$b run_seamcheck "$scratch/$b" "$stores" "$emulator" "$seamcheck" \
        --codes "$codes" --newest=last
    bare=$?
    # The listings come from the sound library: zol2dump_shim with no break.
    SEAM_FACTS=$zol2dump ZOL2_SHIM_BREAK=$b run_seamcheck "$scratch/$b.facts" "$stores" \
        "$emulator" "$seamcheck" --codes "$codes" --newest=last
    rc=$?
    without=$([ "$bare" = 1 ] && echo "also without --keys, --versions, --expect" ||
        echo "only with --keys, --versions or --expect")
    if [ "$rc" = 1 ]; then
        printf '%-28s caught by the check, %s\n' "$b" "$without"
    elif { [ "$rc" = 0 ] || [ "$rc" = 3 ]; } && ZOL2_SHIM_BREAK=$b dumps_unchanged; then
        printf '%-28s passes the check%s; every dump unchanged\n' "$b" \
            "$([ "$rc" = 3 ] && echo ' with a warning')"
    else
        fail "$b: the check exits $rc with every fact given and the tool's output changes"
    fi
done
exit $((failures > 0))
