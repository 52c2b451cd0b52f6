#!/usr/bin/env bash
# Benchmarks of zol2dump, side by side with xxd, od and mdb_dump, on stores
# and bytes made here. Builds the bench preset, then prints one markdown
# report (also left in the work folder as results.md).
#
#   bench/run.sh [-r RUNS] [-R SLOW_RUNS] [-n "SIZES"] [-m HEX_MIB] [-C] [-w DIR]
#
#   -r RUNS       runs of each fast measurement; medians are reported (5)
#   -R SLOW_RUNS  runs of the printf reference and od, which take tens of
#                 seconds each on 256 MiB (3)
#   -n SIZES      entry counts of the whole-dump stores ("10000 100000 1000000")
#   -m HEX_MIB    MiB of random bytes for the hex throughput (256)
#   -C            leave out the callgrind counts
#   -w DIR        work folder for the stores and outputs (build/bench/work)
#
# Needs xxd, od, mdb_load and mdb_dump (lmdb-utils), script (bsdutils) and
# valgrind; strace, if there, counts the writes of section 5.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
slow_runs=3
sizes="10000 100000 1000000"
hex_mib=256
callgrind=1
work=""
while getopts "r:R:n:m:Cw:" opt; do
    case $opt in
        r) runs=$OPTARG ;;
        R) slow_runs=$OPTARG ;;
        n) sizes=$OPTARG ;;
        m) hex_mib=$OPTARG ;;
        C) callgrind=0 ;;
        w) work=$OPTARG ;;
        *) sed -n '2,16p' "$0"; exit 2 ;;
    esac
done

for tool in xxd od mdb_load mdb_dump script; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 2; }
done
if [ "$callgrind" = 1 ] && ! command -v valgrind >/dev/null; then
    echo "run.sh: valgrind is missing (or pass -C)" >&2
    exit 2
fi

build=$root/build/bench
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
work=${work:-$build/work}
mkdir -p "$work"

hex_bench=$build/bench/hex_bench
bench_gen=$build/bench/bench_gen
runcmd=$build/bench/runcmd
zol2dump=$build/zolutils/sup/zol2dump
zol2store=$build/platform_host/zol2store
for b in "$hex_bench" "$bench_gen" "$runcmd" "$zol2dump" "$zol2store"; do
    [ -x "$b" ] || { echo "run.sh: $b was not built" >&2; exit 2; }
done

report=$work/results.md
: >"$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME OUT CMD...: one run; appends "wall rss cpu" to $work/NAME.times.
measure() {
    local name=$1 out=$2
    shift 2
    "$runcmd" "$out" "$@" >>"$work/$name.times"
}
wall_of() { cut -d' ' -f1 "$work/$1.times" | median; }
rss_of() { cut -d' ' -f2 "$work/$1.times" | median; }
cpu_of() { cut -d' ' -f3 "$work/$1.times" | median; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

rm -f "$work"/*.times

say "# zol2dump benchmark"
say ""
say "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -m), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)."
say "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows in wall times more than in CPU times)."
say "Command: bench/run.sh -r $runs -R $slow_runs -n \"$sizes\" -m $hex_mib$([ "$callgrind" = 1 ] || echo ' -C'). Outputs go to /dev/null; medians of the runs."
say ""

# 1. Hex throughput on the same random bytes, each tool a whole process.
bytes=$work/random.bin
head -c $((hex_mib << 20)) /dev/urandom >"$bytes"
# Both forms must print the same text before either is timed.
cmp -s <("$hex_bench" fast "$bytes" | head -c 4000000) <("$hex_bench" printf "$bytes" | head -c 4000000) ||
    { echo "run.sh: print_bytes and the printf reference differ" >&2; exit 1; }
for ((r = 0; r < runs; r++)); do
    measure hex_fast /dev/null "$hex_bench" fast "$bytes"
    measure hex_xxd /dev/null xxd "$bytes"
    if ((r < slow_runs)); then
        measure hex_printf /dev/null "$hex_bench" printf "$bytes"
        measure hex_od /dev/null od -An -v -tx1 "$bytes"
    fi
done
fast=$(wall_of hex_fast)
say "## 1. Hex throughput, $hex_mib MiB of random bytes"
say ""
say "| Dumper | Command | Wall s | CPU s | MiB/s in | print_bytes is faster by |"
say "|---|---|---|---|---|---|"
for row in "hex_fast|print_bytes|hex_bench fast FILE" "hex_printf|printf reference|hex_bench printf FILE" \
    "hex_xxd|xxd|xxd FILE" "hex_od|od|od -An -v -tx1 FILE"; do
    IFS='|' read -r name label cmd <<<"$row"
    w=$(wall_of "$name")
    say "| $label | \`$cmd\` | $(fmt "$w" %.3f) | $(fmt "$(cpu_of "$name")" %.3f) | $(awk -v m="$hex_mib" -v w="$w" 'BEGIN { printf "%.0f", m / w }') | $(ratio "$w" "$fast")x |"
done
say ""

# 2 and 3. Whole dumps of stores with the same entries.
say "## 2. Whole dumps (16-byte keys, 100-byte values)"
say ""
say "| Entries | Command | Wall s | CPU s | Peak RSS KiB | ns per entry | Wall against mdb_dump | CPU against mdb_dump |"
say "|---|---|---|---|---|---|---|---|"
declare -A plain_wall plain_rss plain_cpu fetch_wall fetch_rss fetch_cpu mdb_wall mdb_cpu
for n in $sizes; do
    store=$work/store_$n.zol
    lmdb=$work/lmdb_$n
    if [ ! -s "$store" ]; then
        "$bench_gen" zol "$n" "$work/desc_$n.txt"
        "$zol2store" build "$work/desc_$n.txt" "$store" >/dev/null
        rm -f "$work/desc_$n.txt"
    fi
    if [ ! -s "$lmdb/data.mdb" ]; then
        "$bench_gen" mdb "$n" "$work/mdb_$n.txt"
        rm -rf "$lmdb"
        mkdir -p "$lmdb"
        mdb_load -f "$work/mdb_$n.txt" "$lmdb"
        rm -f "$work/mdb_$n.txt"
    fi
    uri=nonvolatile:$store
    # A dump that lost entries would be fast for the wrong reason.
    "$zol2dump" -s -u "$uri" | grep -q "# keys: $n total_keys_size: $((n * 16)) total_value_size: $((n * 100)) deleted 0" ||
        { echo "run.sh: the dump of $n entries is incomplete" >&2; exit 1; }
    [ "$(mdb_dump "$lmdb" | grep -c '^ ')" = $((2 * n)) ] ||
        { echo "run.sh: mdb_dump of $n entries is incomplete" >&2; exit 1; }
    for ((r = 0; r < runs; r++)); do
        measure "zol_${n}_plain" /dev/null "$zol2dump" -u "$uri"
        measure "mdb_$n" /dev/null mdb_dump "$lmdb"
        measure "zol_${n}_s" /dev/null "$zol2dump" -s -u "$uri"
        measure "zol_${n}_k" /dev/null "$zol2dump" -k -u "$uri"
        measure "zol_${n}_f" /dev/null "$zol2dump" -f -u "$uri"
    done
    mw=$(wall_of "mdb_$n")
    mc=$(cpu_of "mdb_$n")
    mdb_wall[$n]=$mw
    mdb_cpu[$n]=$mc
    for row in "zol_${n}_plain|zol2dump -u URI" "zol_${n}_s|zol2dump -s -u URI" \
        "zol_${n}_k|zol2dump -k -u URI" "zol_${n}_f|zol2dump -f -u URI" "mdb_$n|mdb_dump DIR"; do
        IFS='|' read -r name cmd <<<"$row"
        w=$(wall_of "$name")
        c=$(cpu_of "$name")
        say "| $n | \`$cmd\` | $(fmt "$w" %.3f) | $(fmt "$c" %.3f) | $(rss_of "$name") | $(awk -v w="$w" -v n="$n" 'BEGIN { printf "%.0f", w * 1e9 / n }') | $(awk -v w="$w" -v m="$mw" 'BEGIN { printf "%.2f", w / m }')x | $(awk -v w="$c" -v m="$mc" 'BEGIN { printf "%.2f", w / m }')x |"
    done
    plain_wall[$n]=$(wall_of "zol_${n}_plain")
    plain_rss[$n]=$(rss_of "zol_${n}_plain")
    fetch_wall[$n]=$(wall_of "zol_${n}_f")
    fetch_rss[$n]=$(rss_of "zol_${n}_f")
    plain_cpu[$n]=$(cpu_of "zol_${n}_plain")
    fetch_cpu[$n]=$(cpu_of "zol_${n}_f")
done
say ""

say "## 3. Scaling of the plain walk and of -f"
say ""
say "| Entries | Store bytes | zol2dump ns/entry | Peak RSS KiB | -f ns/entry | -f peak RSS KiB | -f / plain wall |"
say "|---|---|---|---|---|---|---|"
first=""
for n in $sizes; do
    first=${first:-$n}
    say "| $n | $(stat -c %s "$work/store_$n.zol") | $(awk -v w="${plain_wall[$n]}" -v n="$n" 'BEGIN { printf "%.0f", w * 1e9 / n }') | ${plain_rss[$n]} | $(awk -v w="${fetch_wall[$n]}" -v n="$n" 'BEGIN { printf "%.0f", w * 1e9 / n }') | ${fetch_rss[$n]} | $(ratio "${fetch_wall[$n]}" "${plain_wall[$n]}")x |"
    last=$n
done
say ""

# 4. Instruction counts, free of the machine's noise.
if [ "$callgrind" = 1 ]; then
    say "## 4. Instructions (valgrind --tool=callgrind)"
    say ""
    say "| Entries | Command | Instructions | Per entry | Per entry beyond the smallest store |"
    say "|---|---|---|---|---|"
    declare -A ir_zol ir_mdb
    for n in $sizes; do
        for who in zol mdb; do
            cg=$work/callgrind_${who}_$n.out
            if [ "$who" = zol ]; then
                cmd=("$zol2dump" -u "nonvolatile:$work/store_$n.zol")
            else
                cmd=(mdb_dump "$work/lmdb_$n")
            fi
            valgrind --tool=callgrind --callgrind-out-file="$cg" "${cmd[@]}" >/dev/null 2>"$cg.log"
            ir=$(sed -n 's/^\(summary\|totals\): \([0-9]*\).*/\2/p' "$cg" | head -1)
            if [ "$who" = zol ]; then ir_zol[$n]=$ir; else ir_mdb[$n]=$ir; fi
        done
    done
    for n in $sizes; do
        for who in zol mdb; do
            if [ "$who" = zol ]; then ir=${ir_zol[$n]}; base=${ir_zol[$first]}; label="zol2dump -u URI"; else ir=${ir_mdb[$n]}; base=${ir_mdb[$first]}; label="mdb_dump DIR"; fi
            marg="-"
            [ "$n" = "$first" ] || marg=$(awk -v a="$ir" -v b="$base" -v n="$n" -v f="$first" 'BEGIN { printf "%.0f", (a - b) / (n - f) }')
            say "| $n | \`$label\` | $ir | $(awk -v a="$ir" -v n="$n" 'BEGIN { printf "%.0f", a / n }') | $marg |"
        done
    done
    say ""
fi

# 5. Standard output a terminal against a file. On a terminal each line is
# written as it ends; `script` gives the tool a pty and copies it to
# /dev/null, and the same `script` around a redirected run shows what
# `script` itself costs.
tty_n=""
for n in $sizes; do
    if [ -z "$tty_n" ] || ((n <= 100000)); then tty_n=$n; fi
done
tty_uri=nonvolatile:$work/store_$tty_n.zol
script -qec "$zol2dump -u $tty_uri" /dev/null </dev/null | tr -d '\r' | cmp -s - <("$zol2dump" -u "$tty_uri") ||
    { echo "run.sh: the dump on a terminal differs from the dump to a pipe" >&2; exit 1; }
for ((r = 0; r < runs; r++)); do
    measure "tty_$tty_n" /dev/null script -qec "$zol2dump -u $tty_uri" /dev/null
    measure "ttyfile_$tty_n" /dev/null script -qec "$zol2dump -u $tty_uri >/dev/null" /dev/null
done
# write(1, ...) calls of one run each way, when strace is there.
writes_of() { # REDIRECT
    if command -v strace >/dev/null; then
        script -qec "strace -o $work/writes.strace -e trace=write $zol2dump -u $tty_uri $1" /dev/null </dev/null >/dev/null
        grep -c '^write(1,' "$work/writes.strace"
    else
        echo "-"
    fi
}
say "## 5. Standard output a terminal or a file, $tty_n entries"
say ""
say "| Standard output | Command | Wall s | CPU s | write(1) calls |"
say "|---|---|---|---|---|"
say "| terminal (pty) | \`script -qec \"zol2dump -u URI\" /dev/null\` | $(fmt "$(wall_of "tty_$tty_n")" %.3f) | $(fmt "$(cpu_of "tty_$tty_n")" %.3f) | $(writes_of "") |"
say "| /dev/null, under script | \`script -qec \"zol2dump -u URI >/dev/null\" /dev/null\` | $(fmt "$(wall_of "ttyfile_$tty_n")" %.3f) | $(fmt "$(cpu_of "ttyfile_$tty_n")" %.3f) | $(writes_of ">/dev/null") |"
say "| /dev/null | \`zol2dump -u URI\` (section 2) | $(fmt "${plain_wall[$tty_n]}" %.3f) | $(fmt "${plain_cpu[$tty_n]}" %.3f) | |"
say ""

# 6. zol2store on the largest store: check and stat against the plain
# walk, load of the walk's output against build of the description.
n=$last
store=$work/store_$n.zol
desc=$work/desc_$n.txt
capture=$work/dump_$n.txt
"$bench_gen" zol "$n" "$desc"
"$zol2dump" -u "nonvolatile:$store" >"$capture"
for ((r = 0; r < runs; r++)); do
    rm -f "$work/built.zol" "$work/loaded.zol"
    measure "zs_build" /dev/null "$zol2store" build "$desc" "$work/built.zol"
    measure "zs_load" /dev/null "$zol2store" load "$capture" "$work/loaded.zol"
    measure "zs_check" /dev/null "$zol2store" check "$store"
    measure "zs_stat" /dev/null "$zol2store" stat "$store"
    measure "zs_diff" /dev/null "$zol2store" diff "$store" "$work/loaded.zol"
done
# The loaded store must be the walked one, or the timing means nothing.
"$zol2store" diff "$store" "$work/loaded.zol" >/dev/null ||
    { echo "run.sh: the store loaded from the dump differs" >&2; exit 1; }
rm -f "$desc" "$capture" "$work/built.zol" "$work/loaded.zol"
say "## 6. zol2store, $n entries"
say ""
say "| Command | Wall s | CPU s | Peak RSS KiB | Against |"
say "|---|---|---|---|---|"
say "| \`zol2dump -u URI\` (plain walk) | $(fmt "${plain_wall[$n]}" %.3f) | $(fmt "${plain_cpu[$n]}" %.3f) | ${plain_rss[$n]} | |"
for row in "zs_check|zol2store check STORE|plain" "zs_stat|zol2store stat STORE|plain" \
    "zs_diff|zol2store diff STORE LOADED|plain" "zs_build|zol2store build DESC NEW|" \
    "zs_load|zol2store load DUMP NEW|build"; do
    IFS='|' read -r name cmd against <<<"$row"
    w=$(wall_of "$name")
    case $against in
        plain) vs="$(ratio "$w" "${plain_wall[$n]}")x the plain walk" ;;
        build) vs="$(ratio "$w" "$(wall_of zs_build)")x build" ;;
        *) vs="" ;;
    esac
    say "| \`$cmd\` | $(fmt "$w" %.3f) | $(fmt "$(cpu_of "$name")" %.3f) | $(rss_of "$name") | $vs |"
done
say ""

say "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
say ""
say "## Targets"
say ""
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
printf_w=$(wall_of hex_printf)
xxd_w=$(wall_of hex_xxd)
say "- print_bytes >= 20x the printf reference: $(ratio "$printf_w" "$fast")x, $(verdict "$printf_w / $fast >= 20")."
say "- print_bytes >= 8x xxd: $(ratio "$xxd_w" "$fast")x, $(verdict "$xxd_w / $fast >= 8")."
say "- full dump of $last entries <= half of mdb_dump: $(awk -v a="${plain_wall[$last]}" -v b="${mdb_wall[$last]}" 'BEGIN { printf "%.2f", a / b }') of its wall time, $(verdict "${plain_wall[$last]} <= ${mdb_wall[$last]} / 2") (CPU time: $(awk -v a="${plain_cpu[$last]}" -v b="${mdb_cpu[$last]}" 'BEGIN { printf "%.2f", a / b }'))."
say "- peak RSS at $first vs $last entries within 10%: ${plain_rss[$first]} vs ${plain_rss[$last]} KiB, $(verdict "${plain_rss[$last]} <= ${plain_rss[$first]} * 1.1 && ${plain_rss[$first]} <= ${plain_rss[$last]} * 1.1")."
say "- zol2store check and stat of $last entries <= 2x the plain walk: $(ratio "$(wall_of zs_check)" "${plain_wall[$last]}")x and $(ratio "$(wall_of zs_stat)" "${plain_wall[$last]}")x, $(verdict "$(wall_of zs_check) <= 2 * ${plain_wall[$last]} && $(wall_of zs_stat) <= 2 * ${plain_wall[$last]}")."
say "- zol2store load of the walk's output <= 2x build of the description: $(ratio "$(wall_of zs_load)" "$(wall_of zs_build)")x, $(verdict "$(wall_of zs_load) <= 2 * $(wall_of zs_build)"); its peak RSS $(rss_of zs_load) KiB against the plain walk's ${plain_rss[$last]} KiB."
say "- -f on $last keys <= 3x the plain walk: $(ratio "${fetch_wall[$last]}" "${plain_wall[$last]}")x, $(verdict "${fetch_wall[$last]} <= 3 * ${plain_wall[$last]}") (CPU time: $(ratio "${fetch_cpu[$last]}" "${plain_cpu[$last]}")x)."
