#!/usr/bin/env bash
# Two builds of zol2dump through the same pipe, side by side: each round runs
# OLD, NEW (in turn first) and cat of NEW's output, each through one 1 MiB
# pipe drained by bench/runcmd, pinned to CORES with taskset. Prints a line
# per run (round, which, then runcmd's wall s, peak RSS KiB, CPU s, output
# bytes, peak anonymous KiB) and the medians of the times and of the
# per-round ratios.
#
#   bench/pipe_pairs.sh [-c CORES] [-r ROUNDS] [-b BUILD] OLD_ZOL2DUMP NEW_ZOL2DUMP URI
#
#   -c CORES   taskset's list (4-7)
#   -r ROUNDS  rounds (11)
#   -b BUILD   the bench build whose bench/runcmd runs them (build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cores=4-7
rounds=11
build=$root/build/bench
while getopts "c:r:b:" opt; do
    case $opt in
        c) cores=$OPTARG ;;
        r) rounds=$OPTARG ;;
        b) build=$OPTARG ;;
        *) sed -n '2,13p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# = 3 ] || { sed -n '2,13p' "$0"; exit 2; }
old=$1 new=$2 uri=$3
runcmd=$build/bench/runcmd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$new" -u "$uri" >"$work/output"
cmp -s "$work/output" <("$old" -u "$uri") || { echo "pipe_pairs.sh: the two outputs differ" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then order="old new cat"; else order="new old cat"; fi
    for who in $order; do
        case $who in
            old) cmd=("$old" -u "$uri") ;;
            new) cmd=("$new" -u "$uri") ;;
            cat) cmd=(cat "$work/output") ;;
        esac
        line="$r $who $(taskset -c "$cores" "$runcmd" -p /dev/null "${cmd[@]}")"
        echo "$line"
        echo "$line" >>"$work/runs"
    done
done
times() { awk -v w="$1" '$2 == w { print $3 }' "$work/runs"; }
ratio() { paste -d' ' <(times "$1") <(times "$2") | awk '{ print $1 / $2 }' | median; }
echo "cores $cores, $rounds rounds: old $(times old | median) s, new $(times new | median) s," \
    "cat $(times cat | median) s; new/old $(ratio new old), old/cat $(ratio old cat)," \
    "new/cat $(ratio new cat)"
