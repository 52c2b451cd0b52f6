#!/bin/bash
# Runs every example of a page (docs/output.md, README.md) against the built
# tool: builds each store of a zol2txt block ("# NAME.zol2txt" on its first
# line) with zol2store, then runs each console block's "$ zol2dump ARGS" in
# the same directory, in page order, and compares standard output with the
# rest of the block, byte for byte (^H for the backspace; -Z's seconds taken
# as 0).
#
# usage: output_doc_check.sh [-b BUILD_DIR] DOC ZOL2DUMP ZOL2STORE [EMULATOR WORD...]
#   -b: the page names files of a build as build/host/...; BUILD_DIR stands
#       in for build/host.
set -euo pipefail

build_dir=""
if [ "$1" = -b ]; then
    build_dir=$(realpath "$2")
    shift 2
fi
doc=$(realpath "$1") zol2dump=$(realpath "$2") zol2store=$(realpath "$3")
shift 3
emulator=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One file per fenced block: NNN.zol2txt or NNN.console.
awk -v dir="$scratch" '
    /^```(zol2txt|console)$/ { n++; kind = substr($0, 4); out = sprintf("%s/%03d.%s", dir, n, kind); printf "" > out; next }
    /^```/ && out != "" { close(out); out = ""; next }
    out != "" { print >> out }
' "$doc"

# The tool runs as "zol2dump" so the merged view names it so.
ln -s "$zol2dump" "$scratch/zol2dump"
if [ -n "$build_dir" ]; then
    mkdir "$scratch/build"
    ln -s "$build_dir" "$scratch/build/host"
fi
run_tool() {
    if [ ${#emulator[@]} -gt 0 ]; then
        "${emulator[@]}" -0 zol2dump "$scratch/zol2dump" "$@"
    else
        PATH=$scratch:$PATH zol2dump "$@"
    fi
}

failures=0 examples=0
cd "$scratch"
for block in "$scratch"/*.zol2txt; do
    name=$(sed -n '1s/^# \([A-Za-z0-9_-]*\)\.zol2txt\b.*/\1/p' "$block")
    [ -n "$name" ] || { echo "FAIL: $(basename "$block") names no store"; failures=$((failures + 1)); continue; }
    "${emulator[@]}" "$zol2store" build "$block" "$name.zol2" >/dev/null
done
for block in "$scratch"/*.console; do
    command=$(head -n 1 "$block")
    [ "${command#\$ zol2dump }" != "$command" ] || [ "$command" = '$ zol2dump' ] ||
        { echo "FAIL: $(basename "$block") does not start with \$ zol2dump: $command"; failures=$((failures + 1)); continue; }
    read -r -a args <<<"${command#\$ zol2dump}"
    tail -n +2 "$block" >"$block.expected"
    run_tool "${args[@]}" 2>/dev/null | sed 's/\x08/^H/g; s/^\(do_file2kernel done\. .* time \)[0-9]*s$/\10s/' >"$block.got"
    examples=$((examples + 1))
    if ! cmp -s "$block.expected" "$block.got"; then
        echo "FAIL: $command"
        diff "$block.expected" "$block.got" || true
        failures=$((failures + 1))
    fi
done
[ "$examples" -gt 0 ] || { echo "FAIL: no examples found in $doc"; exit 1; }
[ "$failures" = 0 ] || exit 1
echo "$examples examples of $(basename "$doc") match the tool"
