#!/bin/bash
# --expect LISTING read back: a listing the sound zol2dump made passes, and
# each change to it, or a listing that is no dump of the store, fails the
# expect-listing case with the line given. The sound library runs, so every
# failure here is the listing's.
# Usage: expect.sh STORES "EMULATOR" SEAMCHECK ZOL2DUMP
set -u
stores=$1 emulator=$2 program=$3 zol2dump=$4
. "$(dirname "$0")/../support/checks.sh"
cp "$stores"/kv.zol2 "$stores"/rux4.zol2 "$scratch"/
cd "$scratch" || exit 1
# shellcheck disable=SC2086
$emulator "$zol2dump" -u nonvolatile:kv.zol2 >kv.sound
# shellcheck disable=SC2086
$emulator "$zol2dump" -t -u nonvolatile:rux4.zol2 >rux4.sound

# Each row: the store, a sed script making the listing from the sound one
# (empty: none), and the line the case must print.
rows=(
    "kv||ok   expect-listing: 1 stores walk as their listings show"
    "rux4||ok   expect-listing: 1 stores walk as their listings show"
    "kv|s/^62 6c 6f 62 \$/62 6c 6f 63 /|FAIL expect-listing: nonvolatile:kv.zol2: the walk gives key 626c6f62 where the listing has another"
    "kv|s/^80 87 8e 95 9c a3 aa b1 \$/80 87 8e 95 9c a3 aa b2 /|FAIL expect-listing: nonvolatile:kv.zol2: key 626c6f62: the walk gives other value bytes"
    "kv|s/^98 9f a6 ad \$/98 9f a6 /|FAIL expect-listing: nonvolatile:kv.zol2: key 626c6f62: the walk gives a value of another length"
    "kv|s/siz 10 \*\*DELETED\*\*/siz 10 valsiz 0/|FAIL expect-listing: nonvolatile:kv.zol2: key 636f6e6669672f6f6c64: the walk gives deleted, the listing's live"
    "kv|/^key# 6 /,\$d|FAIL expect-listing: nonvolatile:kv.zol2: the walk gives 6 entries, the listing 5"
    "kv|1i 12 34|FAIL expect-listing: nonvolatile:kv.zol2: line 1 of kv.list: bytes outside any entry"
    "rux4|s/currtoke 4294967290/currtoke 4294967291/|FAIL expect-listing: nonvolatile:rux4.zol2: token words 4294967290 2147483649, the listing 4294967291 2147483649"
    "rux4|s/ver:          7 /ver:          8 /|FAIL expect-listing: nonvolatile:rux4.zol2: key 616c706861: version 2 is 7, the listing's 8"
    "rux4|0,/returned no more versions/s/returned no more versions/returned i\/o error/|FAIL expect-listing: nonvolatile:rux4.zol2: key 616c706861: its versions end with \"no more versions\", the listing's with \"i/o error\""
    "rux4|/^dump_special_view: currtoke/d|FAIL expect-listing: nonvolatile:rux4.zol2: rux4.list is no token view dump (zol2dump -t)"
)
for row in "${rows[@]}"; do
    store=${row%%|*} rest=${row#*|}
    edit=${rest%%|*} want=${rest#*|}
    if [ -n "$edit" ]; then
        sed "$edit" "$store.sound" >"$store.list"
    else
        cp "$store.sound" "$store.list"
    fi
    # shellcheck disable=SC2086
    $emulator "$program" --read-only "nonvolatile:$store.zol2" --expect "$store.list" >out.txt
    got=$(grep '^[a-zA-Z]* *expect-listing' out.txt)
    [ "$got" = "$want" ] || fail "'$edit' on $store.list: got '$got', expected '$want'"
done
# shellcheck disable=SC2086
$emulator "$program" --read-only nonvolatile:kv.zol2 --expect missing.list >out.txt
got=$(grep '^[a-zA-Z]* *expect-listing' out.txt)
[ "$got" = "FAIL expect-listing: nonvolatile:kv.zol2: cannot read missing.list" ] ||
    fail "a missing listing: got '$got'"
exit $((failures > 0))
