#!/bin/bash
# Dumps a committed fixture store with this build's zol2dump and compares the
# whole output with the expected one, which every build shares. The store is
# dumped from a scratch copy, and the copy must be byte for byte unchanged
# afterwards.
#
# usage: dump_fixture.sh ZOL2DUMP STORE SCHEME EXPECTED [OPTION...]
#   SCHEME   the URI prefix the store is dumped under (volatile, nonvolatile)
#   ZOL2_EMULATOR (environment) runs target programs, words split on blanks
set -euo pipefail

zol2dump=$1 store=$2 scheme=$3 expected=$4
shift 4
read -r -a emulator <<<"${ZOL2_EMULATOR:-}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/$(basename "$store")
cp "$store" "$copy"

# The tool is started as plain "zol2dump", the name some messages show: found
# on PATH natively, and in the current directory by the emulator.
mkdir "$scratch/bin"
ln -s "$(realpath "$zol2dump")" "$scratch/bin/zol2dump"
# Paths in the output name the scratch directory; the expected output has @DIR@.
status=0
(cd "$scratch/bin" && PATH=$scratch/bin:$PATH "${emulator[@]}" zol2dump "$@" -u "$scheme:$copy") \
    >"$scratch/raw.out" || status=$?
sed "s|$scratch|@DIR@|g" "$scratch/raw.out" >"$scratch/out"

failed=0
if [ "$status" != 0 ]; then
    echo "zol2dump exited with $status"
    failed=1
fi
if ! cmp -s "$expected" "$scratch/out"; then
    echo "output differs from $expected:"
    diff -u --label expected --label actual "$expected" "$scratch/out" | cat -A | head -60
    failed=1
fi
if ! cmp -s "$store" "$copy"; then
    echo "the dump changed the store"
    failed=1
fi
exit $failed
