#!/usr/bin/env bash
# Benchmarks of zol2dump and zol2store, side by side with mdb_dump, xxd and
# od. Every tool row runs the real program, as a whole process, on a real
# store (or, for xxd and od, on the same bytes as a file), once with its
# output to /dev/null and once through a pipe that bench/runcmd drains as cat
# would. Every pipe section has two floors: cat of the tool's own output
# through the same pipe and reader, and pipe_write (the output's byte count
# in the tool's block size, nothing made); a self-check flags any floor
# ratio below 0.97. Ratios are medians over pairs run in alternation.
# Builds the bench and bench-portable presets, then prints one markdown
# report (also left as results.md in the work folder).
#
#   bench/run.sh [-r RUNS] [-R SLOW_RUNS] [-n "SIZES"] [-m HEX_MIB] [-b "BIG_MIB"]
#                [-L LARGE] [-P] [-C] [-w DIR]
#
#   -r RUNS       rounds of each measurement, so pairs for each ratio (5)
#   -R SLOW_RUNS  rounds of od and of the printf reference, which take tens
#                 of seconds on 256 MiB (1)
#   -n SIZES      entry counts of the whole-dump stores ("10000 100000 1000000")
#   -m HEX_MIB    MiB of the one value of the hex store (256)
#   -b BIG_MIB    MiB of the one value of each memory store ("64 512")
#   -L LARGE      entries of the builder and -f rows at scale, 0 for none (10000000)
#   -P            also the device build (build/ppc) under qemu-ppc: the -f row
#                 at scale and the 10^5 dump beside the host build's
#   -C            leave out the callgrind counts
#   -w DIR        work folder for the stores and outputs (build/bench/work);
#                 no blanks in its path
#
# Needs xxd, od, mdb_load and mdb_dump (lmdb-utils), script (bsdutils), and
# valgrind unless -C; strace, if there, counts the writes of section 8.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
slow_runs=1
sizes="10000 100000 1000000"
hex_mib=256
big_mibs="64 512"
large=10000000
ppc=0
callgrind=1
work=""
while getopts "r:R:n:m:b:L:PCw:" opt; do
    case $opt in
        r) runs=$OPTARG ;;
        R) slow_runs=$OPTARG ;;
        n) sizes=$OPTARG ;;
        m) hex_mib=$OPTARG ;;
        b) big_mibs=$OPTARG ;;
        L) large=$OPTARG ;;
        P) ppc=1 ;;
        C) callgrind=0 ;;
        w) work=$OPTARG ;;
        *) sed -n '2,31p' "$0"; exit 2 ;;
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
for preset in bench bench-portable; do
    (cd "$root" && cmake --preset $preset >/dev/null && cmake --build --preset $preset >/dev/null)
done
work=${work:-$build/work}
mkdir -p "$work"
case $work in *[[:space:]]*) echo "run.sh: the work folder must have no blanks" >&2; exit 2 ;; esac

hex_bench=$build/bench/hex_bench
pipe_write=$build/bench/pipe_write
bench_gen=$build/bench/bench_gen
runcmd=$build/bench/runcmd
zol2dump=$build/zolutils/sup/zol2dump
zol2store=$build/zol2store/zol2store
# The portable printer alone, as the device runs it (ZOL2DUMP_HEX_SHUFFLES=OFF),
# on the host library and on the bench platform of records in memory.
portable_dump=$root/build/bench-portable/zolutils/sup/zol2dump
portable_mem=$root/build/bench-portable/bench/zol2dump_mem
mem_dump=$build/bench/zol2dump_mem
for b in "$hex_bench" "$pipe_write" "$bench_gen" "$runcmd" "$zol2dump" "$zol2store" \
    "$portable_dump" "$portable_mem" "$mem_dump"; do
    [ -x "$b" ] || { echo "run.sh: $b was not built" >&2; exit 2; }
done

report=$work/results.md
: >"$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }

# A row is a name, a way (null: output to /dev/null; pipe: through a pipe)
# and a command line without blanks inside its words.
declare -A row_cmd row_way
row() { row_way[$1]=$2; row_cmd[$1]=$3; }
# Whether print_bytes takes its SSSE3 path on this machine.
simd_note() {
    if [ "$(uname -m)" = x86_64 ] && grep -qw ssse3 /proc/cpuinfo; then
        echo "which this machine has"
    else
        echo "which this machine lacks"
    fi
}

rm -f "$work"/*.times
# run NAME...: one round, each row once, in the order given; appends
# "wall rss cpu bytes anon" to NAME.times.
run() {
    local name flag
    for name in "$@"; do
        flag=""
        [ "${row_way[$name]}" = pipe ] && flag=-p
        # shellcheck disable=SC2086  # the command line is split on purpose
        "$runcmd" $flag /dev/null ${row_cmd[$name]} >>"$work/$name.times"
    done
}
rounds() {
    local n=$1 r
    shift
    for ((r = 0; r < n; r++)); do run "$@"; done
}
col() { cut -d' ' -f"$2" "$work/$1.times" | median; }
wall_of() { col "$1" 1; }
rss_of() { col "$1" 2; }
cpu_of() { col "$1" 3; }
anon_of() { col "$1" 5; }
bytes_of() { head -1 "$work/$1.times" | cut -d' ' -f4; }
# ratio A B: median over the rounds of A's wall time over B's, round by round.
ratio() {
    paste -d' ' <(cut -d' ' -f1 "$work/$1.times") <(cut -d' ' -f1 "$work/$2.times") |
        awk '$2 > 0 { print $1 / $2 }' | median
}
x() { fmt "$1" %.2f; }
# over_floor PROG FLOOR STRIDE OFFSET: median over the rounds i of
# PROG[i * STRIDE + OFFSET] / FLOOR[i], for a program that ran STRIDE times
# a round.
over_floor() {
    awk -v s="$3" -v o="$4" 'NR == FNR { prog[FNR] = $1; next } { fl[FNR] = $1 }
        END { for (i = 1; i in fl; i++) { j = (i - 1) * s + o + 1; if (j in prog && fl[i] > 0) print prog[j] / fl[i] } }' \
        "$work/$1.times" "$work/$2.times" | median
}
# Floor ratios of the run, "label|ratio", for the self-check at the end: no
# program can beat a copy of its own output through the same pipe, nor a
# copy the pipe's own floor, so a ratio below 0.97 means a floor is wrong.
# floor_check LABEL RATIO FLOOR_ROW: a floor under 10 ms is mostly process
# start-up, which the check cannot tell from the pipe, so it is listed only.
floor_checks=()
floor_check() {
    local short=0
    awk -v w="$(wall_of "$3")" 'BEGIN { exit !(w < 0.01) }' && short=1
    floor_checks+=("$1|$2|$short")
}
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }

# table "ROW|LABEL|PER" ...: one line per row; PER is what "bytes per" means
# for this table (entries or input bytes) as a number.
table_rows() {
    local per=$1 item name label b
    shift
    for item in "$@"; do
        IFS='|' read -r name label <<<"$item"
        b=$(bytes_of "$name")
        [ "$b" = -1 ] && b=$(bytes_of "${name%_null}_pipe" 2>/dev/null || echo -1)
        say "| $label | ${row_way[$name]} | $(fmt "$(wall_of "$name")" %.3f) | $(fmt "$(cpu_of "$name")" %.3f) | $(rss_of "$name") | $(anon_of "$name") | $(awk -v b="$b" -v p="$per" 'BEGIN { if (b < 0) print "-"; else printf "%.2f", b / p }') |"
    done
}

say "# zol2dump benchmark"
say ""
say "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -m), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)."
say "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows in wall times more than in CPU times)."
say "Command: bench/run.sh -r $runs -R $slow_runs -n \"$sizes\" -m $hex_mib -b \"$big_mibs\" -L $large$([ "$ppc" = 0 ] || echo ' -P')$([ "$callgrind" = 1 ] || echo ' -C')."
say "Times are medians of $runs rounds; \"pipe\" rows are drained by bench/runcmd as cat would; ratios are medians of the per-round ratios of rows run in alternation."
say ""

declare -A target

# ---- 1. End-to-end hex: one value of HEX_MIB MiB ----
hex_store=$work/hex_$hex_mib.zol
hex_raw=$work/hex_$hex_mib.bin
if [ ! -s "$hex_store" ] || [ ! -s "$hex_raw" ]; then
    rm -f "$hex_store"
    "$bench_gen" big $((hex_mib << 20)) "$work/hex.txt" "$hex_raw"
    "$zol2store" build "$work/hex.txt" "$hex_store" >/dev/null
    rm -f "$work/hex.txt"
fi
"$zol2dump" -s -u "nonvolatile:$hex_store" | grep -q "total_value_size: $((hex_mib << 20)) " ||
    { echo "run.sh: the dump of the hex store is incomplete" >&2; exit 1; }
for way in null pipe; do
    row "hex_zol_$way" $way "$zol2dump -u nonvolatile:$hex_store"
    row "hex_xxd_$way" $way "xxd $hex_raw"
    row "hex_xxdp_$way" $way "xxd -p $hex_raw"
    row "hex_od_$way" $way "od -An -v -tx1 $hex_raw"
done
"$zol2dump" -u "nonvolatile:$hex_store" >"$work/hex_out.txt"
hex_out_bytes=$(stat -c %s "$work/hex_out.txt")
row hex_cat_pipe pipe "cat $work/hex_out.txt"
row hex_pw_pipe pipe "$pipe_write $hex_out_bytes"
rounds "$runs" hex_zol_null hex_xxd_null hex_zol_pipe hex_xxd_pipe hex_zol_null hex_xxdp_null hex_zol_pipe hex_xxdp_pipe hex_cat_pipe hex_pw_pipe
rm -f "$work/hex_out.txt"
# The zol2dump rows above ran twice a round; od pairs with its own runs.
for ((r = 0; r < slow_runs; r++)); do
    run hex_zol_null hex_od_null hex_zol_pipe hex_od_pipe
done
# Pairs: each xxd run against the zol2dump run just before it.
pair_ratio() {  # pair_ratio SLOW FAST STRIDE OFFSET: SLOW[i] / FAST[i * STRIDE + OFFSET]
    awk -v s="$3" -v o="$4" 'NR == FNR { slow[FNR] = $1; next } { fast[FNR] = $1 }
        END { for (i = 1; i in slow; i++) { j = (i - 1) * s + o + 1; if (j in fast) print slow[i] / fast[j] } }' \
        "$work/$1.times" "$work/$2.times" | median
}
say "## 1. Hex end to end: one value of $hex_mib MiB (pseudo-random bytes)"
say ""
say "zol2dump dumps the store; xxd and od read the same bytes as a plain file."
say ""
say "| Command | Output | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB | Output bytes per input byte |"
say "|---|---|---|---|---|---|---|"
hex_bytes=$((hex_mib << 20))
table_rows "$hex_bytes" "hex_zol_null|\`zol2dump -u URI\`" "hex_zol_pipe|\`zol2dump -u URI\`" \
    "hex_xxd_null|\`xxd FILE\`" "hex_xxd_pipe|\`xxd FILE\`" "hex_xxdp_null|\`xxd -p FILE\`" \
    "hex_xxdp_pipe|\`xxd -p FILE\`" "hex_od_null|\`od -An -v -tx1 FILE\`" "hex_od_pipe|\`od -An -v -tx1 FILE\`" \
    "hex_cat_pipe|\`cat OUTPUT\` (floor: a copy)" "hex_pw_pipe|\`pipe_write BYTES\` (floor: the pipe alone)"
say ""
say "| zol2dump is faster than | to /dev/null | through a pipe |"
say "|---|---|---|"
# In a round zol2dump ran before xxd (1st and 3rd of its 4 runs) and before xxd -p (2nd, 4th).
hx_n=$(pair_ratio hex_xxd_null hex_zol_null 2 0)
hx_p=$(pair_ratio hex_xxd_pipe hex_zol_pipe 2 0)
hp_n=$(pair_ratio hex_xxdp_null hex_zol_null 2 1)
hp_p=$(pair_ratio hex_xxdp_pipe hex_zol_pipe 2 1)
od_n=$(pair_ratio hex_od_null hex_zol_null 1 $((2 * runs)))
od_p=$(pair_ratio hex_od_pipe hex_zol_pipe 1 $((2 * runs)))
say "| \`xxd\` | $(x "$hx_n")x | $(x "$hx_p")x |"
say "| \`xxd -p\` | $(x "$hp_n")x | $(x "$hp_p")x |"
say "| \`od -An -v -tx1\` | $(x "$od_n")x | $(x "$od_p")x |"
say ""
hz_cat=$(over_floor hex_zol_pipe hex_cat_pipe 2 1)
hz_pw=$(over_floor hex_zol_pipe hex_pw_pipe 2 1)
hc_pw=$(ratio hex_cat_pipe hex_pw_pipe)
floor_check "1: zol2dump / cat OUTPUT" "$hz_cat" hex_cat_pipe
floor_check "1: zol2dump / pipe_write" "$hz_pw" hex_pw_pipe
floor_check "1: cat OUTPUT / pipe_write" "$hc_pw" hex_pw_pipe
say "Through a pipe zol2dump takes $(x "$hz_cat")x the time of \`cat\` of its own output through the same pipe and reader, and $(x "$hz_pw")x that of \`pipe_write\` (the same bytes in 512 KiB writes, nothing made); \`cat\` takes $(x "$hc_pw")x \`pipe_write\` (medians of the ratios of the runs of a round)."
say "Moving its $hex_out_bytes output bytes through the pipe alone, grown and in 512 KiB writes as zol2dump does (\`pipe_write\`, nothing made), takes $(fmt "$(wall_of hex_pw_pipe)" %.3f) s: no program that writes this output through this pipe can be more than $(x "$(awk -v a="$(wall_of hex_xxd_pipe)" -v b="$(wall_of hex_pw_pipe)" 'BEGIN { print a / b }')")x faster than \`xxd\` there, or $(x "$(awk -v a="$(wall_of hex_xxdp_pipe)" -v b="$(wall_of hex_pw_pipe)" 'BEGIN { print a / b }')")x than \`xxd -p\`."
say ""
target[hex_xxd]="one $hex_mib MiB value, zol2dump >= 25x xxd: to /dev/null $(x "$hx_n")x, $(verdict "$hx_n >= 25"); through a pipe $(x "$hx_p")x, $(verdict "$hx_p >= 25")"
target[hex_xxdp]="one $hex_mib MiB value, zol2dump >= 12x xxd -p: to /dev/null $(x "$hp_n")x, $(verdict "$hp_n >= 12"); through a pipe $(x "$hp_p")x, $(verdict "$hp_p >= 12")"

# ---- 2. Whole dumps ----
say "## 2. Whole dumps (16-byte keys, 100-byte values)"
say ""
say "The floors: \`cat\` of zol2dump's own output file, and \`pipe_write\` of as many bytes in 512 KiB writes, through the same pipe and reader."
say ""
say "| Entries | Command | Output | Wall s | CPU s | Peak RSS KiB | Output bytes per entry |"
say "|---|---|---|---|---|---|---|"
declare -A r_mdb_n r_mdb_p r_floor r_pw r_f
last=""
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
    "$zol2dump" -u "$uri" >"$work/out_$n.txt"
    for way in null pipe; do
        row "z${n}_$way" $way "$zol2dump -u $uri"
        row "z${n}s_$way" $way "$zol2dump -s -u $uri"
        row "z${n}k_$way" $way "$zol2dump -k -u $uri"
        row "z${n}f_$way" $way "$zol2dump -f -u $uri"
        row "m${n}_$way" $way "mdb_dump $lmdb"
    done
    row "c${n}_pipe" pipe "cat $work/out_$n.txt"
    row "p${n}_pipe" pipe "$pipe_write $(stat -c %s "$work/out_$n.txt")"
    rounds "$runs" "z${n}_null" "m${n}_null" "z${n}_pipe" "m${n}_pipe" "c${n}_pipe" "p${n}_pipe" \
        "z${n}s_null" "z${n}s_pipe" "z${n}k_null" "z${n}k_pipe" "z${n}f_null" "z${n}f_pipe"
    rm -f "$work/out_$n.txt"
    for item in "z${n}|zol2dump -u URI" "z${n}s|zol2dump -s -u URI" "z${n}k|zol2dump -k -u URI" \
        "z${n}f|zol2dump -f -u URI" "m${n}|mdb_dump DIR"; do
        IFS='|' read -r name label <<<"$item"
        for way in null pipe; do
            say "| $n | \`$label\` | $way | $(fmt "$(wall_of "${name}_$way")" %.3f) | $(fmt "$(cpu_of "${name}_$way")" %.3f) | $(rss_of "${name}_$way") | $(awk -v b="$(bytes_of "${name}_pipe")" -v n="$n" 'BEGIN { printf "%.1f", b / n }') |"
        done
    done
    for item in "c${n}|cat OUTPUT\` (floor: a copy)" "p${n}|pipe_write BYTES\` (floor: the pipe alone)"; do
        IFS='|' read -r name label <<<"$item"
        say "| $n | \`$label | pipe | $(fmt "$(wall_of "${name}_pipe")" %.3f) | $(fmt "$(cpu_of "${name}_pipe")" %.3f) | $(rss_of "${name}_pipe") | $(awk -v b="$(bytes_of "${name}_pipe")" -v n="$n" 'BEGIN { printf "%.1f", b / n }') |"
    done
    r_mdb_n[$n]=$(ratio "z${n}_null" "m${n}_null")
    r_mdb_p[$n]=$(ratio "z${n}_pipe" "m${n}_pipe")
    r_floor[$n]=$(ratio "z${n}_pipe" "c${n}_pipe")
    r_pw[$n]=$(ratio "z${n}_pipe" "p${n}_pipe")
    floor_check "2, $n: zol2dump / cat OUTPUT" "${r_floor[$n]}" "c${n}_pipe"
    floor_check "2, $n: zol2dump / pipe_write" "${r_pw[$n]}" "p${n}_pipe"
    floor_check "2, $n: cat OUTPUT / pipe_write" "$(ratio "c${n}_pipe" "p${n}_pipe")" "p${n}_pipe"
    r_f[$n]=$(ratio "z${n}f_null" "z${n}_null")
    last=$n
done
say ""
say "| Entries | zol2dump / mdb_dump, /dev/null | zol2dump / mdb_dump, pipe | zol2dump / cat OUTPUT, pipe | zol2dump / pipe_write, pipe | -f / plain, /dev/null |"
say "|---|---|---|---|---|---|"
for n in $sizes; do
    say "| $n | $(x "${r_mdb_n[$n]}") | $(x "${r_mdb_p[$n]}") | $(x "${r_floor[$n]}") | $(x "${r_pw[$n]}") | $(x "${r_f[$n]}") |"
done
say ""
target[mdb]="$last entries through a pipe <= 0.30x mdb_dump: $(x "${r_mdb_p[$last]}")x, $(verdict "${r_mdb_p[$last]} <= 0.30") (to /dev/null: $(x "${r_mdb_n[$last]}")x)"
target[floor]="$last entries through a pipe <= 1.25x the floor, cat of the output through the same pipe: $(x "${r_floor[$last]}")x, $(verdict "${r_floor[$last]} <= 1.25")"
f_max=$(for n in $sizes; do echo "${r_f[$n]}"; done | sort -g | tail -1)
target[fetch]="-f <= 1.8x the plain dump at every size of section 2 ($sizes), to /dev/null: at most $(x "$f_max")x, $(verdict "$f_max <= 1.8")"
first=${sizes%% *}
target[walk_rss]="peak RSS of the plain walk at $first and $last entries within 10%: $(rss_of "z${first}_null") and $(rss_of "z${last}_null") KiB, $(verdict "$(rss_of "z${last}_null") <= $(rss_of "z${first}_null") * 1.1 && $(rss_of "z${first}_null") <= $(rss_of "z${last}_null") * 1.1")"

# ---- 3. Memory against value size ----
say "## 3. Memory against value size: one value per store"
say ""
say "Peak RSS counts the pages of the store file that a mapped value brings in (page cache, shared, given back under pressure); peak anonymous memory is the process's own."
say ""
say "| Value | Command | Output | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB | Anonymous beyond the 1-byte value, KiB |"
say "|---|---|---|---|---|---|---|---|"
for mib in 0 $big_mibs; do
    big=$work/big_$mib.zol
    if [ ! -s "$big" ]; then
        count=$((mib << 20))
        [ "$mib" = 0 ] && count=1
        printf 'kind kv\nentry "k" fill:%d:5a\nend 1\n' "$count" >"$work/big.txt"
        "$zol2store" build "$work/big.txt" "$big" >/dev/null
        rm -f "$work/big.txt"
    fi
    for way in null pipe; do row "big${mib}_$way" $way "$zol2dump -u nonvolatile:$big"; done
    row "bigpw${mib}_pipe" pipe "$pipe_write $("$zol2dump" -u "nonvolatile:$big" | wc -c)"
    rounds "$runs" "big${mib}_null" "big${mib}_pipe" "bigpw${mib}_pipe"
    floor_check "3, $mib MiB: zol2dump / pipe_write" "$(ratio "big${mib}_pipe" "bigpw${mib}_pipe")" "bigpw${mib}_pipe"
    for way in null pipe; do
        say "| $([ "$mib" = 0 ] && echo "1 byte" || echo "$mib MiB") | \`zol2dump -u URI\` | $way | $(fmt "$(wall_of "big${mib}_$way")" %.3f) | $(fmt "$(cpu_of "big${mib}_$way")" %.3f) | $(rss_of "big${mib}_$way") | $(anon_of "big${mib}_$way") | $(($(anon_of "big${mib}_$way") - $(anon_of "big0_$way"))) |"
    done
    say "| $([ "$mib" = 0 ] && echo "1 byte" || echo "$mib MiB") | \`pipe_write BYTES\` (floor: the pipe alone) | pipe | $(fmt "$(wall_of "bigpw${mib}_pipe")" %.3f) | $(fmt "$(cpu_of "bigpw${mib}_pipe")" %.3f) | $(rss_of "bigpw${mib}_pipe") | $(anon_of "bigpw${mib}_pipe") | - |"
    biggest=$mib
done
say ""
target[value_rss]="dumping one $biggest MiB value takes no anonymous memory in proportion: $(($(anon_of "big${biggest}_null") - $(anon_of big0_null))) KiB beyond the 1-byte value, $(verdict "$(anon_of "big${biggest}_null") - $(anon_of big0_null) < 8192")"

# ---- 4 and 5. At scale: the re-fetch list and the builder ----
if [ "$large" != 0 ]; then
    # Two stores of the same shape, LARGE and LARGE/10 keys: the bytes per
    # listed key are the growth of -f's peak from one to the other, free of
    # what the pass holds whatever the count (its own handle and cache).
    tenth=$((large / 10))
    for n in $tenth $large; do
        if [ ! -s "$work/large_$n.zol" ]; then
            "$bench_gen" zol "$n" "$work/large.txt" 16
            "$zol2store" build "$work/large.txt" "$work/large_$n.zol" >/dev/null
            rm -f "$work/large.txt"
        fi
        row "lf${n}_null" null "$zol2dump -s -f -u nonvolatile:$work/large_$n.zol"
        row "ls${n}_null" null "$zol2dump -s -u nonvolatile:$work/large_$n.zol"
        row "lpf${n}_null" null "$zol2dump -f -u nonvolatile:$work/large_$n.zol"
        row "lp${n}_null" null "$zol2dump -u nonvolatile:$work/large_$n.zol"
    done
    rounds "$slow_runs" "ls${tenth}_null" "lf${tenth}_null" "ls${large}_null" "lf${large}_null"
    rounds "$slow_runs" "lp${tenth}_null" "lpf${tenth}_null" "lp${large}_null" "lpf${large}_null"
    per_key() {  # per_key SMALL_ROW LARGE_ROW
        awk -v a="$(rss_of "$2")" -v b="$(rss_of "$1")" -v n=$((large - tenth)) 'BEGIN { printf "%.1f", (a - b) * 1024 / n }'
    }
    say "## 4. The re-fetch list: -f on $tenth and $large keys of 16 bytes"
    say ""
    say "Bytes per listed key: the growth of the peak RSS of -f from $tenth to $large keys, over the keys added."
    say ""
    say "| Build | Keys | Command | Wall s | Peak RSS KiB | Bytes per listed key |"
    say "|---|---|---|---|---|---|"
    for n in $tenth $large; do
        say "| host | $n | \`zol2dump -s -u URI\` | $(fmt "$(wall_of "ls${n}_null")" %.3f) | $(rss_of "ls${n}_null") | - |"
        say "| host | $n | \`zol2dump -s -f -u URI\` | $(fmt "$(wall_of "lf${n}_null")" %.3f) | $(rss_of "lf${n}_null") | $([ "$n" = "$large" ] && per_key "lf${tenth}_null" "lf${large}_null" || echo -) |"
    done
    host_key=$(per_key "lf${tenth}_null" "lf${large}_null")
    target[list_host]="-f on 16-byte keys, host build, <= key bytes + 24: $host_key bytes per key, $(verdict "$host_key <= 40")"
    ppc_dump=$root/build/ppc/zolutils/sup/zol2dump
    if [ "$ppc" = 1 ] && [ -x "$ppc_dump" ] && command -v qemu-ppc >/dev/null; then
        sysroot=$(sed -n 's/^ZOL2_TARGET_ROOT:PATH=//p' "$root/build/ppc/CMakeCache.txt")
        for n in $tenth $large; do
            row "pf${n}_null" null "qemu-ppc -L $sysroot $ppc_dump -s -f -u nonvolatile:$work/large_$n.zol"
        done
        rounds 1 "pf${tenth}_null" "pf${large}_null"
        ppc_key=$(per_key "pf${tenth}_null" "pf${large}_null")
        for n in $tenth $large; do
            say "| device, under qemu-ppc | $n | \`zol2dump -s -f -u URI\` | $(fmt "$(wall_of "pf${n}_null")" %.3f) | $(rss_of "pf${n}_null") | $([ "$n" = "$large" ] && echo "$ppc_key" || echo -) |"
        done
        target[list_ppc]="-f on 16-byte keys, 32-bit build, <= key bytes + 16: $ppc_key bytes per key, $(verdict "$ppc_key <= 32")"
    fi
    # After the device's rows, which belong to the table above.
    say ""
    say "The whole dump with and without -f on the same stores (16-byte values), to /dev/null:"
    say ""
    say "| Keys | \`zol2dump -u URI\` s | \`zol2dump -f -u URI\` s | -f / plain |"
    say "|---|---|---|---|"
    for n in $tenth $large; do
        say "| $n | $(fmt "$(wall_of "lp${n}_null")" %.3f) | $(fmt "$(wall_of "lpf${n}_null")" %.3f) | $(x "$(ratio "lpf${n}_null" "lp${n}_null")") |"
    done
    say ""
fi

say "## 5. The builder: zol2store build"
say ""
say "Keys are 16 bytes. Peak RSS is set against twice the key bytes plus the 8-byte index entries, beyond the build of one entry."
say ""
say "| Entries | Value bytes | Wall s | CPU s | Peak RSS KiB | Beyond one entry, KiB | 2 x keys + index, KiB | Share of it |"
say "|---|---|---|---|---|---|---|---|"
build_row() {  # build_row NAME ENTRIES VALUE_LEN ROUNDS
    local name=$1 n=$2 vlen=$3 rounds_n=$4 r
    "$bench_gen" zol "$n" "$work/b_$name.txt" "$vlen"
    for ((r = 0; r < rounds_n; r++)); do
        rm -f "$work/b_$name.zol"
        "$runcmd" /dev/null "$zol2store" build "$work/b_$name.txt" "$work/b_$name.zol" >>"$work/b_$name.times"
    done
    rm -f "$work/b_$name.txt" "$work/b_$name.zol"
}
build_row one 1 100 "$runs"
base_rss=$(rss_of b_one)
brows="100000:100 100000:1000"
for n in $sizes; do [ "$n" -ge 1000000 ] && brows="$brows $n:100"; done
[ "$large" != 0 ] && brows="$brows $large:16"
for item in $brows; do
    n=${item%%:*}
    vlen=${item##*:}
    rounds_n=$runs
    [ "$n" -gt 1000000 ] && rounds_n=$slow_runs
    build_row "${n}_$vlen" "$n" "$vlen" "$rounds_n"
    rss=$(rss_of "b_${n}_$vlen")
    budget=$(((n * (2 * 16 + 8) + 1023) / 1024))
    say "| $n | $vlen | $(fmt "$(wall_of "b_${n}_$vlen")" %.3f) | $(fmt "$(cpu_of "b_${n}_$vlen")" %.3f) | $rss | $((rss - base_rss)) | $budget | $(awk -v a=$((rss - base_rss)) -v b="$budget" 'BEGIN { printf "%.2f", a / b }') |"
    if [ "$n" = 1000000 ] && [ "$vlen" = 100 ]; then
        w=$(wall_of "b_${n}_$vlen")
        target[build_time]="build of 10^6 entries <= 0.3x of 5.8 s (1.74 s): $(fmt "$w" %.3f) s, $(verdict "$w <= 1.74")"
        target[build_mem]="build of 10^6 entries, peak beyond one entry <= 2 x keys + index: $((rss - base_rss)) of $budget KiB, $(verdict "$((rss - base_rss)) <= $budget")"
    fi
done
say "| 1 | 100 | $(fmt "$(wall_of b_one)" %.3f) | $(fmt "$(cpu_of b_one)" %.3f) | $base_rss | - | - | - |"
say ""

# ---- 6. The printer alone ----
say "## 6. Printer micro-benchmark (print_bytes alone, no store)"
say ""
say "\`hex_bench\` maps the hex file and hands it to \`print_bytes\` in one call (\`fast\`: as the tool runs here, with byte shuffles where the processor has them, $(simd_note); \`portable\`: the portable code, which the device runs), or runs the same loop with one \`printf(\"%02x \")\` per byte. It leaves the store out: the end-to-end figures are in section 1."
say ""
for mode in fast portable; do
    cmp -s <("$hex_bench" "$mode" "$hex_raw" | head -c 4000000) <("$hex_bench" printf "$hex_raw" | head -c 4000000) ||
        { echo "run.sh: print_bytes ($mode) and the printf reference differ" >&2; exit 1; }
done
row pb_fast null "$hex_bench fast $hex_raw"
row pb_portable null "$hex_bench portable $hex_raw"
row pb_printf null "$hex_bench printf $hex_raw"
rounds "$runs" pb_fast pb_portable
rounds "$slow_runs" pb_printf
say "| Command | Wall s | CPU s | MiB/s in |"
say "|---|---|---|---|"
for item in "pb_fast|hex_bench fast FILE" "pb_portable|hex_bench portable FILE" "pb_printf|hex_bench printf FILE"; do
    IFS='|' read -r name label <<<"$item"
    w=$(wall_of "$name")
    say "| \`$label\` | $(fmt "$w" %.3f) | $(fmt "$(cpu_of "$name")" %.3f) | $(awk -v m="$hex_mib" -v w="$w" 'BEGIN { printf "%.0f", m / w }') |"
done
say ""
pb_ratio=$(awk -v a="$(wall_of pb_printf)" -v b="$(wall_of pb_fast)" 'BEGIN { print a / b }')
target[printer]="print_bytes alone >= 20x the printf reference: $(x "$pb_ratio")x, $(verdict "$pb_ratio >= 20")"

# ---- 7. Instruction counts, free of the machine's noise ----
if [ "$callgrind" = 1 ]; then
    say "## 7. Instructions (valgrind --tool=callgrind, output to /dev/null)"
    say ""
    say "zol2dump here runs the host library, the stand-in for the device's: its checksums, record reads and positioning are in these counts. Section 10 has the tool's own."
    say ""
    say "| Entries | Command | Instructions | Per entry |"
    say "|---|---|---|---|"
    for n in $sizes; do
        [ "$n" -le 100000 ] || continue
        for who in zol mdb; do
            cg=$work/callgrind_${who}_$n.out
            if [ "$who" = zol ]; then
                cmd=("$zol2dump" -u "nonvolatile:$work/store_$n.zol")
                label="zol2dump -u URI"
            else
                cmd=(mdb_dump "$work/lmdb_$n")
                label="mdb_dump DIR"
            fi
            valgrind --tool=callgrind --callgrind-out-file="$cg" "${cmd[@]}" >/dev/null 2>"$cg.log"
            ir=$(sed -n 's/^\(summary\|totals\): \([0-9]*\).*/\2/p' "$cg" | head -1)
            say "| $n | \`$label\` | $ir | $(awk -v a="$ir" -v n="$n" 'BEGIN { printf "%.0f", a / n }') |"
        done
    done
    say ""
fi

# ---- 8. Standard output a terminal against a file ----
# On a terminal each line is written as it ends; `script` gives the tool a
# pty and copies it to /dev/null, and the same `script` around a redirected
# run shows what `script` itself costs.
tty_n=""
for n in $sizes; do
    if [ -z "$tty_n" ] || ((n <= 100000)); then tty_n=$n; fi
done
tty_uri=nonvolatile:$work/store_$tty_n.zol
script -qec "$zol2dump -u $tty_uri" /dev/null </dev/null | tr -d '\r' | cmp -s - <("$zol2dump" -u "$tty_uri") ||
    { echo "run.sh: the dump on a terminal differs from the dump to a pipe" >&2; exit 1; }
for ((r = 0; r < runs; r++)); do
    "$runcmd" /dev/null script -qec "$zol2dump -u $tty_uri" /dev/null >>"$work/tty.times"
    "$runcmd" /dev/null script -qec "$zol2dump -u $tty_uri >/dev/null" /dev/null >>"$work/ttyfile.times"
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
say "## 8. Standard output a terminal or a file, $tty_n entries"
say ""
say "| Standard output | Command | Wall s | CPU s | write(1) calls |"
say "|---|---|---|---|---|"
say "| terminal (pty) | \`script -qec \"zol2dump -u URI\" /dev/null\` | $(fmt "$(wall_of tty)" %.3f) | $(fmt "$(cpu_of tty)" %.3f) | $(writes_of "") |"
say "| /dev/null, under script | \`script -qec \"zol2dump -u URI >/dev/null\" /dev/null\` | $(fmt "$(wall_of ttyfile)" %.3f) | $(fmt "$(cpu_of ttyfile)" %.3f) | $(writes_of ">/dev/null") |"
say "| /dev/null | \`zol2dump -u URI\` (section 2) | $(fmt "$(wall_of "z${tty_n}_null")" %.3f) | $(fmt "$(cpu_of "z${tty_n}_null")" %.3f) | |"
say ""

# ---- 9. zol2store on the largest store ----
# check and stat against the plain walk, load of the walk's output against
# build of the description.
n=$last
store=$work/store_$n.zol
desc=$work/desc_$n.txt
capture=$work/dump_$n.txt
"$bench_gen" zol "$n" "$desc"
"$zol2dump" -u "nonvolatile:$store" >"$capture"
for ((r = 0; r < runs; r++)); do
    rm -f "$work/built.zol" "$work/loaded.zol"
    "$runcmd" /dev/null "$zol2store" build "$desc" "$work/built.zol" >>"$work/zs_build.times"
    "$runcmd" /dev/null "$zol2store" load "$capture" "$work/loaded.zol" >>"$work/zs_load.times"
    "$runcmd" /dev/null "$zol2store" check "$store" >>"$work/zs_check.times"
    "$runcmd" /dev/null "$zol2store" stat "$store" >>"$work/zs_stat.times"
    "$runcmd" /dev/null "$zol2store" diff "$store" "$work/loaded.zol" >>"$work/zs_diff.times"
done
# The loaded store must be the walked one, or the timing means nothing.
"$zol2store" diff "$store" "$work/loaded.zol" >/dev/null ||
    { echo "run.sh: the store loaded from the dump differs" >&2; exit 1; }
rm -f "$desc" "$capture" "$work/built.zol" "$work/loaded.zol"
plain_w=$(wall_of "z${n}_null")
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
say "## 9. zol2store, $n entries"
say ""
say "| Command | Wall s | CPU s | Peak RSS KiB | Against |"
say "|---|---|---|---|---|"
say "| \`zol2dump -u URI\` (plain walk) | $(fmt "$plain_w" %.3f) | $(fmt "$(cpu_of "z${n}_null")" %.3f) | $(rss_of "z${n}_null") | |"
for item in "zs_check|zol2store check STORE|plain" "zs_stat|zol2store stat STORE|plain" \
    "zs_diff|zol2store diff STORE LOADED|plain" "zs_build|zol2store build DESC NEW|" \
    "zs_load|zol2store load DUMP NEW|build"; do
    IFS='|' read -r name cmd against <<<"$item"
    w=$(wall_of "$name")
    case $against in
        plain) vs="$(times "$w" "$plain_w")x the plain walk" ;;
        build) vs="$(times "$w" "$(wall_of zs_build)")x build" ;;
        *) vs="" ;;
    esac
    say "| \`$cmd\` | $(fmt "$w" %.3f) | $(fmt "$(cpu_of "$name")" %.3f) | $(rss_of "$name") | $vs |"
done
say ""
target[zs_check]="zol2store check and stat of $n entries <= 2x the plain walk: $(times "$(wall_of zs_check)" "$plain_w")x and $(times "$(wall_of zs_stat)" "$plain_w")x, $(verdict "$(wall_of zs_check) <= 2 * $plain_w && $(wall_of zs_stat) <= 2 * $plain_w")"
target[zs_load]="zol2store load of the walk's output <= 1x build of the description: $(times "$(wall_of zs_load)" "$(wall_of zs_build)")x, $(verdict "$(wall_of zs_load) <= $(wall_of zs_build)"); its peak RSS $(rss_of zs_load) KiB against the plain walk's $(rss_of "z${n}_null") KiB"

# ---- 10. The device's path ----
# The device runs the portable printer and its own store libraries: the
# bench-portable build has only that printer, and zol2dump_mem hands the tool
# records made in memory, so that its counts are the tool's own.
say "## 10. The device's path: the portable printer and the tool's own work"
say ""
say "\`bench-portable\` builds zol2dump with only the portable hex printer (\`ZOL2DUMP_HEX_SHUFFLES=OFF\`), the one the device runs. Its rows on the host library are the stand-in's; \`zol2dump_mem\` links the same objects against bench/mem_platform.cpp, which makes its records in memory when the store is opened and hands them out by index, so its instruction counts are the tool's own."
say ""
row hexp_zol_null null "$portable_dump -u nonvolatile:$hex_store"
row hexp_zol_pipe pipe "$portable_dump -u nonvolatile:$hex_store"
row hexp_xxdp_null null "xxd -p $hex_raw"
rounds "$runs" hexp_zol_null hexp_xxdp_null hexp_zol_pipe
say "| Command | Output | Wall s | CPU s | Peak RSS KiB | Peak anonymous KiB | Output bytes per input byte |"
say "|---|---|---|---|---|---|---|"
table_rows "$hex_bytes" "hexp_zol_null|portable build, \`zol2dump -u URI\`, $hex_mib MiB value" \
    "hexp_zol_pipe|portable build, \`zol2dump -u URI\`, $hex_mib MiB value" "hexp_xxdp_null|\`xxd -p FILE\`"
hpp=$(ratio hexp_xxdp_null hexp_zol_null)
say ""
say "The portable build is $(x "$hpp")x faster than \`xxd -p\` to /dev/null (medians of the ratios of a round)."
say ""
target[hex_portable]="one $hex_mib MiB value, portable build, >= 30x xxd -p to /dev/null: $(x "$hpp")x, $(verdict "$hpp >= 30")"
if [ "$callgrind" = 1 ]; then
    # own OUT COMMAND...: instructions of the tool's own code, the platform's
    # calls (zol2_*, rux_*, lrux_*, nimr2str) toggled out of dump_zol.
    own() {
        local out=$1
        shift
        valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=dump_zol \
            --toggle-collect='zol2_*' --toggle-collect='rux_*' --toggle-collect='lrux_*' \
            --toggle-collect=nimr2str "$@" >/dev/null 2>"$out.log"
        sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out" | head -1
    }
    dev_n=100000
    dev_mib=16
    say "Instructions of the tool's own code through the bench platform (callgrind, the platform's calls toggled out of \`dump_zol\`, output to /dev/null): $dev_n entries of 16-byte keys and 100-byte values, and one value of $dev_mib MiB."
    say ""
    say "| Build | Command | Instructions | Per entry | Per value byte |"
    say "|---|---|---|---|---|"
    for item in "portable|$portable_mem" "fast|$mem_dump"; do
        IFS='|' read -r build_name bin <<<"$item"
        ir=$(own "$work/cg_own_${build_name}.out" "$bin" -u "mem:$dev_n:100")
        say "| $build_name | \`zol2dump_mem -u mem:$dev_n:100\` | $ir | $(awk -v a="$ir" -v n="$dev_n" 'BEGIN { printf "%.0f", a / n }') | - |"
        ir=$(own "$work/cg_own_${build_name}_big.out" "$bin" -u "mem:1:$((dev_mib << 20))")
        say "| $build_name | \`zol2dump_mem -u mem:1:$((dev_mib << 20))\` | $ir | - | $(awk -v a="$ir" -v n=$((dev_mib << 20)) 'BEGIN { printf "%.2f", a / n }') |"
    done
    dev_ir=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work/cg_own_portable.out" | head -1)
    dev_pe=$(awk -v a="$dev_ir" -v n="$dev_n" 'BEGIN { printf "%.0f", a / n }')
    target[own]="the tool's own instructions per entry, portable build, bench platform, $dev_n entries: <= 600: $dev_pe, $(verdict "$dev_pe <= 600")"
    say ""
    say "Where the portable build's instructions per entry go (callgrind_annotate, functions with inlined code apart):"
    say ""
    say "| Function | Per entry |"
    say "|---|---|"
    callgrind_annotate --auto=no --threshold=99.5 "$work/cg_own_portable.out" 2>/dev/null |
        awk -v n="$dev_n" 'seen && /^ *[0-9,]+ / { ir = $1; gsub(",", "", ir); f = $0; sub(/^ *[0-9,]+ \([^)]*\) +/, "", f); sub(/ \[.*$/, "", f); sub(/^.*\//, "", f); printf "| `%s` | %.0f |\n", f, ir / n } /file:function/ { seen = 1 }' |
        while IFS= read -r line; do say "$line"; done
    say ""
fi
# The bench platform's lookup is one index, so what -f adds there is the
# tool's own: the list and the pass's lines. What it adds on the host
# library beyond that is the library's lookups.
say "-f over the plain dump, to /dev/null, default build: through the bench platform (the tool's own list and lines) and through the host library (section 2; its lookups too):"
say ""
say "| Entries | -f / plain, bench platform | -f / plain, host library |"
say "|---|---|---|"
for n in $sizes; do
    row "mp${n}_null" null "$mem_dump -u mem:$n:100"
    row "mf${n}_null" null "$mem_dump -f -u mem:$n:100"
    rounds "$runs" "mp${n}_null" "mf${n}_null"
    say "| $n | $(x "$(ratio "mf${n}_null" "mp${n}_null")") | $(x "${r_f[$n]}") |"
done
say ""
ppc_dump=$root/build/ppc/zolutils/sup/zol2dump
if [ "$ppc" = 1 ] && [ -x "$ppc_dump" ] && command -v qemu-ppc >/dev/null; then
    sysroot=$(sed -n 's/^ZOL2_TARGET_ROOT:PATH=//p' "$root/build/ppc/CMakeCache.txt")
    qstore=$work/store_100000.zol
    if [ ! -s "$qstore" ]; then
        "$bench_gen" zol 100000 "$work/desc_q.txt"
        "$zol2store" build "$work/desc_q.txt" "$qstore" >/dev/null
        rm -f "$work/desc_q.txt"
    fi
    row q_host_null null "$zol2dump -u nonvolatile:$qstore"
    row q_ppc_null null "qemu-ppc -L $sysroot $ppc_dump -u nonvolatile:$qstore"
    rounds "$runs" q_host_null q_ppc_null
    say "The device build (build/ppc, host library, portable printer) under qemu-ppc beside the host build, 100000 entries, to /dev/null (informational: the emulator's cost is most of it):"
    say ""
    say "| Build | Command | Wall s | CPU s | Peak RSS KiB |"
    say "|---|---|---|---|---|"
    say "| host | \`zol2dump -u URI\` | $(fmt "$(wall_of q_host_null)" %.3f) | $(fmt "$(cpu_of q_host_null)" %.3f) | $(rss_of q_host_null) |"
    say "| device, under qemu-ppc | \`zol2dump -u URI\` | $(fmt "$(wall_of q_ppc_null)" %.3f) | $(fmt "$(cpu_of q_ppc_null)" %.3f) | $(rss_of q_ppc_null) |"
    say ""
    say "qemu-ppc against the host build: $(x "$(ratio q_ppc_null q_host_null)")x."
    say ""
fi

say "## Floor check"
say ""
say "No program is faster through a pipe than a copy of its own output through the same pipe and reader, nor a copy than the pipe's own floor: a ratio below 0.97 means a floor that is not one."
say ""
say "| Ratio | Median |"
say "|---|---|"
floor_bad=0
for item in "${floor_checks[@]}"; do
    IFS='|' read -r label value short <<<"$item"
    flag=""
    if [ "$short" = 1 ]; then
        flag=" (floor under 10 ms: not checked)"
    elif awk -v v="$value" 'BEGIN { exit !(v < 0.97) }'; then
        flag=" (BELOW 0.97: not a floor)"
        floor_bad=$((floor_bad + 1))
        echo "run.sh: floor check: $label is $(x "$value")" >&2
    fi
    say "| $label | $(x "$value")$flag |"
done
say ""

say "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
say ""
say "## Targets"
say ""
target[floor_check]="every floor ratio >= 0.97: $((${#floor_checks[@]} - floor_bad)) of ${#floor_checks[@]}, $(verdict "$floor_bad == 0")"
for k in floor_check hex_xxd hex_xxdp hex_portable own mdb floor fetch walk_rss value_rss list_host list_ppc build_time build_mem zs_check zs_load printer; do
    [ -n "${target[$k]:-}" ] && say "- ${target[$k]}."
done
