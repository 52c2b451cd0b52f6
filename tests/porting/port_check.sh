#!/bin/bash
# tools/zol2-port-check against stand-in device libraries: the verdicts of a
# run that passes every step, and of one whose SDK lacks a library, whole.
#
# usage: port_check.sh SOURCE WORK STANDIN_DIR STORES CMAKE_ARGS...
set -euo pipefail

src=$1 work=$2 standin=$3 stores=$4
shift 4
rm -rf "$work"
mkdir -p "$work/sdk" "$work/short"
cp "$standin"/lib{zol2,nimr,rux,lrux}.so "$work/sdk/"
cp "$standin"/lib{zol2,nimr,rux}.so "$work/short/"
cp "$stores/kv.zol2" "$stores/rux4.zol2" "$work/"
failures=0
# Each row: LABEL|SDK folder|the verdicts expected, lines by "\n".
while IFS='|' read -r label lib_dir expected; do
    set +e
    got=$(cd "$work" && bash "$src/tools/zol2-port-check" -B "$work/build-$lib_dir" \
        nonvolatile:kv.zol2 nonvolatile:rux4.zol2 -- "$@" \
        -DZOL2DUMP_DEVICE_LIB_DIR="$work/$lib_dir" 2>&1)
    status=$?
    set -e
    got="$(echo "$got" | sed "s|$work|WORK|g")
exit $status"
    expected=$(printf '%b' "$expected")
    [ "$got" = "$expected" ] || {
        printf '%s: verdicts\n%s\nexpected:\n%s\n' "$label" "$got" "$expected"
        failures=$((failures + 1))
    }
done <<ROWS
every step|sdk|ok configure: WORK/build-sdk\nok build: WORK/build-sdk/zolutils/sup/zol2dump, WORK/build-sdk/seamcheck/zol2seamcheck\nok seam check: no case failed; see WORK/build-sdk/seamcheck.txt\nok first dump of nonvolatile:kv.zol2: 71 lines; keep them to compare later builds' with: WORK/build-sdk/dump-1.txt\nok first dump of nonvolatile:rux4.zol2: 7 lines; keep them to compare later builds' with: WORK/build-sdk/dump-2.txt\nexit 0
a library missing|short|FAIL configure: Could not find ZOL2DUMP_LIB_lrux using the following names: lrux; see WORK/build-short/configure.log\nexit 1
ROWS
# The dumps kept are the tool's whole output, as the byte order fixtures'
# golden files have it (with their folder and program name).
for pair in 1:kv 2:rux4; do
    sed -e "s|'nonvolatile:\([a-z0-9]*\.zol2\)'|'nonvolatile:@DIR@/\1'|" \
        -e "s|^$work/build-sdk/zolutils/sup/zol2dump: |zol2dump: |" \
        "$work/build-sdk/dump-${pair%%:*}.txt" >"$work/dump.out"
    cmp "$work/dump.out" "$stores/../golden/${pair#*:}.out" || failures=$((failures + 1))
done
[ "$failures" = 0 ]
echo "port check: both rows as expected"
