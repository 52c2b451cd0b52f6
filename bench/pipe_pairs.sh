#!/usr/bin/env bash
# Builds of zol2dump through the same pipe, side by side, with cat of their
# output as the floor: each round runs every build and cat, in an order that
# turns by one each round, each through one 1 MiB pipe drained by
# bench/runcmd, pinned to CORES with taskset. Prints a line per run (round,
# which, then runcmd's wall s, peak RSS KiB, CPU s, output bytes, peak
# anonymous KiB), then for each build the median wall time and the median
# and interquartile range of its per-round ratio to cat and to the first
# build. The load average is printed before and after: on a shared machine
# the rounds are only as good as it was quiet.
#
# Where the two ends of the pipe run changes what the pipe costs by as much
# as a third (bench/runcmd.cpp), so with -P every run of a round has the
# tool on one processor and the reader on another, the same for every row,
# the next round the next pair: a ratio within a round is then like for
# like, and the rounds go through the pairs in turn.
#
#   bench/pipe_pairs.sh [-c CORES] [-P PAIRS] [-r ROUNDS] [-b BUILD] [-a ARGS] URI ZOL2DUMP...
#
#   -c CORES   taskset's list (3-6)
#   -P PAIRS   WRITER:READER processors, one pair a round in turn ("3:4 4:5 5:6 6:3");
#              "" leaves the placement to the scheduler within CORES
#   -r ROUNDS  rounds (31)
#   -b BUILD   the bench build whose bench/runcmd runs them (build/bench)
#   -a ARGS    zol2dump's options before -u ("")
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cores=3-6
rounds=31
build=$root/build/bench
args=""
pairs="3:4 4:5 5:6 6:3"
while getopts "c:P:r:b:a:" opt; do
    case $opt in
        c) cores=$OPTARG ;;
        P) pairs=$OPTARG ;;
        r) rounds=$OPTARG ;;
        b) build=$OPTARG ;;
        a) args=$OPTARG ;;
        *) sed -n '2,24p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { sed -n '2,24p' "$0"; exit 2; }
uri=$1
shift
tools=("$@")
runcmd=$build/bench/runcmd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2086
"${tools[0]}" $args -u "$uri" >"$work/output"
for t in "${tools[@]}"; do
    # shellcheck disable=SC2086
    cmp -s "$work/output" <("$t" $args -u "$uri") || { echo "pipe_pairs.sh: $t prints another output" >&2; exit 1; }
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
names=()
for ((i = 0; i < ${#tools[@]}; i++)); do names+=("t$i"); done
names+=(cat)
count=${#names[@]}
read -r -a placements <<<"$pairs"
for ((r = 0; r < rounds; r++)); do
    place=()
    if [ ${#placements[@]} -gt 0 ]; then
        p=${placements[$((r % ${#placements[@]}))]}
        place=(-w "${p%:*}" -r "${p#*:}")
    fi
    for ((k = 0; k < count; k++)); do
        who=${names[$(((r + k) % count))]}
        if [ "$who" = cat ]; then
            cmd=(cat "$work/output")
        else
            # shellcheck disable=SC2206
            cmd=("${tools[${who#t}]}" $args -u "$uri")
        fi
        line="$r $who $(taskset -c "$cores" "$runcmd" -p "${place[@]}" /dev/null "${cmd[@]}")"
        echo "$line"
        echo "$line" >>"$work/runs"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

times() { awk -v w="$1" '$2 == w { print $1, $3 }' "$work/runs" | sort -n -k1,1 | cut -d' ' -f2; }
# The median and the quartiles of a column of numbers, "MEDIAN (Q1-Q3)".
quartiles() {
    sort -g | awk '{ v[NR] = $1 }
        function q(p,   h, i) { h = (NR - 1) * p + 1; i = int(h); return v[i] + (h - i) * (v[i + 1] - v[i]) }
        END { v[NR + 1] = v[NR]; printf "%.3f (%.3f-%.3f)", q(0.5), q(0.25), q(0.75) }'
}
ratio() { paste -d' ' <(times "$1") <(times "$2") | awk '{ print $1 / $2 }' | quartiles; }
echo "cores $cores, placements \"$pairs\", $rounds rounds; medians (interquartile ranges):"
echo "cat: $(times cat | quartiles) s"
for ((i = 0; i < ${#tools[@]}; i++)); do
    echo "t$i ${tools[$i]}: $(times "t$i" | quartiles) s; /cat $(ratio "t$i" cat); /t0 $(ratio "t$i" t0)"
done
