#!/usr/bin/env bash
# The host store's read block size against the walk, -f, check and salvage:
# one build per block size (the same 512 KiB cache), every row pinned with
# taskset and run in alternation with the others, one round at a time.
#
#   bench/blocks.sh STORE RUNS CPU DIR...
#
# Each DIR is a build tree (zolutils/sup/zol2dump, zol2store/zol2store) made
# with a block size of its own: block_cache::block_size in
# platform_host/store_file.h set to it and slots to 512 KiB over it, then
# `cmake -S . -B DIR -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOL2DUMP_BUILD_TESTS=OFF`
# and `cmake --build DIR --target zol2dump zol2store`; prints "DIR COMMAND wall" lines for each
# run, after a check that every build prints the same walk and -f output.
set -euo pipefail
store=$1 runs=$2 cpu=$3
shift 3
root=$(cd "$(dirname "$0")/.." && pwd)
runcmd=$root/build/bench/bench/runcmd
first=""
for d in "$@"; do
    sum=$("$d/zolutils/sup/zol2dump" -f -u "nonvolatile:$store" | md5sum)
    [ -z "$first" ] || [ "$sum" = "$first" ] || { echo "blocks.sh: $d prints another dump" >&2; exit 1; }
    first=$sum
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((r = 0; r < runs; r++)); do
    for d in "$@"; do
        for c in walk fetch check salvage; do
            case $c in
                walk) cmd=("$d/zolutils/sup/zol2dump" -u "nonvolatile:$store") ;;
                fetch) cmd=("$d/zolutils/sup/zol2dump" -f -u "nonvolatile:$store") ;;
                check) cmd=("$d/zol2store/zol2store" check "$store") ;;
                salvage) rm -f "$tmp/s.zol"; cmd=("$d/zol2store/zol2store" salvage "$store" "$tmp/s.zol") ;;
            esac
            echo "$d $c $(taskset -c "$cpu" "$runcmd" /dev/null "${cmd[@]}" 2>/dev/null | cut -d' ' -f1)"
        done
    done
done
