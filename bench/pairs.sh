#!/usr/bin/env bash
# Paired, pinned measurements of what users wait for: zol2store load against
# build of the same entries, load's memory on one large value, the walk and
# -f (of a plain store and of one with a view), check and salvage, salvage
# of the store with one index group damaged, and the two comparisons with
# peers that are like for like (the SSSE3 printer against xxd -p on one
# value; 10^6 entries through
# the same 1 MiB pipe and reader as mdb_dump, with cat of the output as the
# floor). Uses the bench preset's programs (bench/run.sh builds them, or
# `cmake --build --preset bench`), pins every run to CPUS with taskset and
# runs the rows of a pair in alternation; a ratio is the median of the
# per-round ratios, given with its interquartile range and its whole range.
# Prints one markdown report, with the load average before and after.
#
# The pipe rows run on 4 CPUs, 3-6, and each round puts the tool (or cat,
# or mdb_dump) on one of them and the pipe's reader on another, the same
# for every row of the round, the next round the next pair (3:4 4:5 5:6
# 6:3): where the two ends of a pipe run changes what it costs by up to a
# third on the development machine, so rows compared within a round must
# meet the same placement (bench/runcmd.cpp).
#
#   bench/pairs.sh [-r RUNS] [-c CPUS] [-n ENTRIES] [-m HEX_MIB] [-b BIG_MIB] [-o PARTS] [-w DIR]
#
#   -r RUNS     rounds (7)
#   -c CPUS     taskset CPU list (3; the pipe rows take 4 CPUs, 3-6)
#   -n ENTRIES  entries of the store and capture (1000000)
#   -m HEX_MIB  MiB of the value printed against xxd -p (256)
#   -b BIG_MIB  MiB of the one value whose capture is loaded (64)
#   -o PARTS    which parts, of "load big reads salvage hex pipe" (all)
#   -w DIR      work folder (build/bench/pairs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=7
cpus=3
pipe_cpus=3-6
pipe_pairs="3:4 4:5 5:6 6:3"
n=1000000
hex_mib=256
big_mib=64
work=""
parts="load big reads salvage hex pipe"
while getopts "r:c:n:m:b:o:w:" opt; do
    case $opt in
        r) runs=$OPTARG ;;
        c) cpus=$OPTARG ;;
        n) n=$OPTARG ;;
        m) hex_mib=$OPTARG ;;
        b) big_mib=$OPTARG ;;
        o) parts=$OPTARG ;;
        w) work=$OPTARG ;;
        *) sed -n '2,30p' "$0"; exit 2 ;;
    esac
done
build=$root/build/bench
work=${work:-$build/pairs}
mkdir -p "$work"
runcmd=$build/bench/runcmd
gen=$build/bench/bench_gen
zs=$build/zol2store/zol2store
zd=$build/zolutils/sup/zol2dump
for b in "$runcmd" "$gen" "$zs" "$zd"; do
    [ -x "$b" ] || { echo "pairs.sh: $b was not built" >&2; exit 2; }
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# one NAME CPUS [-p] CMD...: one run, "wall rss cpu bytes anon" appended to NAME.t;
# runcmd also gets the options in the array place (the pipe's placement).
place=()
one() {
    local name=$1 c=$2
    shift 2
    local flag=()
    if [ "$1" = -p ]; then flag=(-p "${place[@]}"); shift; fi
    taskset -c "$c" "$runcmd" "${flag[@]}" /dev/null "$@" >>"$work/$name.t"
}
col() { cut -d' ' -f"$2" "$work/$1.t" | median; }
ratio() {
    paste -d' ' <(cut -d' ' -f1 "$work/$1.t") <(cut -d' ' -f1 "$work/$2.t") |
        awk '$2 > 0 { print $1 / $2 }' | median | awk '{ printf "%.2f", $1 }'
}
# "interquartile Q1-Q3, range LO-HI" of the per-round ratios of NAME1 to NAME2.
range() {
    paste -d' ' <(cut -d' ' -f1 "$work/$1.t") <(cut -d' ' -f1 "$work/$2.t") |
        awk '$2 > 0 { print $1 / $2 }' | sort -g |
        awk '{ v[NR] = $1 }
             function q(p,   h, i) { h = (NR - 1) * p + 1; i = int(h); return v[i] + (h - i) * (v[i + 1] - v[i]) }
             END { v[NR + 1] = v[NR]; printf "interquartile %.2f-%.2f, range %.2f-%.2f", q(0.25), q(0.75), v[1], v[NR] }'
}
row() { printf '| %s | %.3f | %.3f | %s | %s |\n' "$2" "$(col "$1" 1)" "$(col "$1" 3)" "$(col "$1" 2)" "$(col "$1" 5)"; }
on() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }
rm -f "$work"/*.t

store=$work/s.zol
desc=$work/desc.txt
capture=$work/walk.txt
if [ ! -s "$store" ]; then
    "$gen" zol "$n" "$desc"
    "$zs" build "$desc" "$store" >/dev/null
fi
[ -s "$desc" ] || "$gen" zol "$n" "$desc"
"$zd" -u "nonvolatile:$store" >"$capture"

echo "# Paired measurements"
echo ""
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)."
echo "Command: bench/pairs.sh -r $runs -c $cpus -n $n -m $hex_mib -b $big_mib -o \"$parts\"."
echo ""
if on load; then
echo "## zol2store load against build, $n entries (taskset -c $cpus)"
echo ""
for ((r = 0; r < runs; r++)); do
    rm -f "$work/b.zol" "$work/l.zol"
    one build "$cpus" "$zs" build "$desc" "$work/b.zol"
    one load "$cpus" "$zs" load "$capture" "$work/l.zol"
done
cmp "$work/b.zol" "$work/l.zol" || { echo "pairs.sh: load and build made different stores" >&2; exit 1; }
echo "| Command | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB |"
echo "|---|---|---|---|---|"
row build "\`zol2store build DESC NEW\`"
row load "\`zol2store load DUMP NEW\`"
echo ""
echo "load / build: $(ratio load build) ($(range load build)); the two stores cmp-identical."
echo ""
fi

if on big; then
big=$work/big.zol
if [ ! -s "$big" ]; then
    "$gen" big $((big_mib << 20)) "$work/big.txt" "$work/big.bin"
    "$zs" build "$work/big.txt" "$big" >/dev/null
    rm -f "$work/big.txt" "$work/big.bin"
fi
"$zd" -u "nonvolatile:$big" >"$work/big_walk.txt"
for ((r = 0; r < 3; r++)); do
    rm -f "$work/lb.zol"
    one loadbig "$cpus" "$zs" load "$work/big_walk.txt" "$work/lb.zol"
done
cmp "$big" "$work/lb.zol" || { echo "pairs.sh: the loaded value differs" >&2; exit 1; }
rm -f "$work/big_walk.txt" "$work/lb.zol"
echo "## zol2store load of one $big_mib MiB value"
echo ""
echo "| Command | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB |"
echo "|---|---|---|---|---|"
row loadbig "\`zol2store load DUMP NEW\`, one $big_mib MiB value"
echo ""
fi

if on reads; then
# The same entries with a view that replaces every third of them (a longer
# value each), so -f searches the view, then the base, for every key.
view=$work/v.zol
if [ ! -s "$view" ]; then
    awk -v n="$n" '/^end / { next } { print } /^entry / { if (i++ % 3 == 0) v[i] = $1 " " $2 " " $3 "00" }
        END { print "view"; for (j = 1; j <= i; j++) if (j in v) print v[j]; print "end " n + int((n + 2) / 3) }' \
        "$desc" >"$work/vdesc.txt"
    "$zs" build "$work/vdesc.txt" "$view" >/dev/null
    rm -f "$work/vdesc.txt"
fi
echo "## The walk, -f, check and salvage, $n entries (taskset -c $cpus, output to /dev/null)"
echo ""
for ((r = 0; r < runs; r++)); do
    one walk "$cpus" "$zd" -u "nonvolatile:$store"
    one fetch "$cpus" "$zd" -f -u "nonvolatile:$store"
    one walkv "$cpus" "$zd" -u "nonvolatile:$view"
    one fetchv "$cpus" "$zd" -f -u "nonvolatile:$view"
    one check "$cpus" "$zs" check "$store"
    rm -f "$work/sv.zol"
    one salvage "$cpus" "$zs" salvage "$store" "$work/sv.zol" 2>/dev/null
done
rm -f "$work/sv.zol"
echo "| Command | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB |"
echo "|---|---|---|---|---|"
row walk "\`zol2dump -u URI\`"
row fetch "\`zol2dump -f -u URI\`"
row walkv "\`zol2dump -u URI\`, the same entries and a view over every third"
row fetchv "\`zol2dump -f -u URI\`, the same entries and a view over every third"
row check "\`zol2store check STORE\`"
row salvage "\`zol2store salvage STORE NEW\`"
echo ""
echo "-f / walk: $(ratio fetch walk) ($(range fetch walk))."
echo ""
echo "-f with the view / -f without: $(ratio fetchv fetch) ($(range fetchv fetch)); with the view, -f / walk: $(ratio fetchv walkv) ($(range fetchv walkv))."
echo ""
fi

if on salvage; then
# The store with one bit flipped in the offset of its middle base index
# entry: that entry's group of 64 fails its checksum, and salvage finds
# its records by the walk (exit 1, all records written).
damaged=$work/damaged.zol
cp "$store" "$damaged"
bi=$(od -An -t u8 -j 48 -N 8 "$damaged" | tr -d ' ')
at=$((bi + 8 * (n / 2) + 1))
byte=$(od -An -t u1 -j "$at" -N 1 "$damaged" | tr -d ' ')
# shellcheck disable=SC2059
printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none
rm -f "$work/svd.zol"
st=0
"$zs" salvage "$damaged" "$work/svd.zol" 2>"$work/svd.err" || st=$?
[ "$st" = 1 ] || { echo "pairs.sh: salvage of the damaged store exited $st" >&2; exit 1; }
for ((r = 0; r < runs; r++)); do
    rm -f "$work/svd.zol"
    # salvage exits 1 for the damage; runcmd has printed the figures by then
    one salvaged "$cpus" "$zs" salvage "$damaged" "$work/svd.zol" 2>/dev/null || true
done
rm -f "$work/svd.zol" "$damaged"
echo "## salvage of $n entries with one index group damaged (taskset -c $cpus)"
echo ""
echo "| Command | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB |"
echo "|---|---|---|---|---|"
row salvaged "\`zol2store salvage DAMAGED NEW\`"
echo ""
echo "Its report: $(tr '\n' ' ' <"$work/svd.err" | sed "s|$work/||g")"
echo ""
fi

if on hex && command -v xxd >/dev/null; then
    hex=$work/hex.zol
    if [ ! -s "$hex" ] || [ ! -s "$work/hex.bin" ]; then
        "$gen" big $((hex_mib << 20)) "$work/hex.txt" "$work/hex.bin"
        rm -f "$hex"
        "$zs" build "$work/hex.txt" "$hex" >/dev/null
        rm -f "$work/hex.txt"
    fi
    for ((r = 0; r < runs; r++)); do
        one hexz "$cpus" "$zd" -u "nonvolatile:$hex"
        one hexx "$cpus" xxd -p "$work/hex.bin"
        one hexs "$cpus" "$zd" -s -u "nonvolatile:$hex"
    done
    echo "## One $hex_mib MiB value: zol2dump against xxd -p (taskset -c $cpus, output to /dev/null)"
    echo ""
    echo "| Command | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB |"
    echo "|---|---|---|---|---|"
    row hexz "\`zol2dump -u URI\`"
    row hexx "\`xxd -p FILE\`"
    row hexs "\`zol2dump -s -u URI\` (the store's reading and checks, no lines)"
    echo ""
    echo "xxd -p / zol2dump: $(ratio hexx hexz) ($(range hexx hexz)); zol2dump -s / zol2dump: $(ratio hexs hexz)."
    echo ""
fi

if on pipe && command -v mdb_dump >/dev/null && command -v mdb_load >/dev/null; then
    mdb=$work/mdb
    if [ ! -s "$mdb/data.mdb" ]; then
        rm -rf "$mdb"
        mkdir -p "$mdb"
        "$gen" mdb "$n" "$work/mdb.txt"
        mdb_load -f "$work/mdb.txt" "$mdb"
        rm -f "$work/mdb.txt"
    fi
    read -r -a pairs_list <<<"$pipe_pairs"
    for ((r = 0; r < runs; r++)); do
        p=${pairs_list[$((r % ${#pairs_list[@]}))]}
        place=(-w "${p%:*}" -r "${p#*:}")
        one pz "$pipe_cpus" -p "$zd" -u "nonvolatile:$store"
        one pc "$pipe_cpus" -p cat "$capture"
        one pm "$pipe_cpus" -p mdb_dump "$mdb"
        one pn "$pipe_cpus" "$zd" -u "nonvolatile:$store"
    done
    echo "## $n entries through one 1 MiB pipe and reader (taskset -c $pipe_cpus)"
    echo ""
    echo "runcmd -p grows the pipe to 1 MiB and drains it with 128 KiB reads; every row meets the same pipe and reader, and in each round the same placement (writer:reader, by round: $pipe_pairs)."
    echo ""
    echo "| Command | Wall s | CPU s | Peak RSS KiB | Output bytes |"
    echo "|---|---|---|---|---|"
    for item in "pz|\`zol2dump -u URI\`" "pc|\`cat\` of zol2dump's output" "pm|\`mdb_dump DIR\`" \
        "pn|\`zol2dump -u URI\` to /dev/null, no pipe"; do
        IFS='|' read -r name label <<<"$item"
        printf '| %s | %.3f | %.3f | %s | %s |\n' "$label" "$(col "$name" 1)" "$(col "$name" 3)" "$(col "$name" 2)" "$(head -1 "$work/$name.t" | cut -d' ' -f4)"
    done
    echo ""
    echo "zol2dump / cat: $(ratio pz pc) ($(range pz pc)); zol2dump / mdb_dump: $(ratio pz pm) ($(range pz pm)); to /dev/null / through the pipe: $(ratio pn pz)."
    echo ""
fi
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
rm -f "$capture" "$work/b.zol" "$work/l.zol"
