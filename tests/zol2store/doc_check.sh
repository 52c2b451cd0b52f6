#!/bin/bash
# Runs every example of docs/zol2store.md against the built tools: each
# fenced block whose first line is "$ zol2store ..." holds commands ("$ "
# lines) each followed by what it prints, standard output and standard
# error together, compared byte for byte.
#
# The examples' files, made as the page says:
#   conf.zol2       the README's conf.zol2txt, built
#   snap.zol2       the page's snap.zol2txt block, built
#   bad.zol2        conf.zol2 with one byte of the "sys/hostname" value flipped
#   capture.txt     zol2dump -u nonvolatile:conf.zol2
#   capture-k.txt   zol2dump -k -u nonvolatile:conf.zol2
#   bad.txt         zol2dump -u nonvolatile:bad.zol2
#
# usage: doc_check.sh DOC README ZOL2STORE ZOL2DUMP [EMULATOR WORD...]
set -euo pipefail

doc=$(realpath "$1") readme=$(realpath "$2") zol2store=$(realpath "$3") zol2dump=$(realpath "$4")
shift 4
emulator=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One file per fenced block: NNN.zol2txt, and with examples=1 NNN.example
# for a plain block that starts with a zol2store command.
split_blocks() {
    awk -v dir="$scratch" -v tag="$2" -v examples="$3" '
        /^ *```/ && !inside {
            inside = 1; n++; first = 1
            indent = index($0, "`") - 1; kind = substr($0, indent + 4); next
        }
        /^ *```/ { if (out != "") close(out); inside = 0; out = ""; next }
        # A block within a list item is indented as the item is.
        inside { $0 = substr($0, indent + 1) }
        inside && first {
            first = 0
            if (kind == "zol2txt") out = sprintf("%s/%s%03d.zol2txt", dir, tag, n)
            if (examples && kind == "" && /^\$ zol2store /) out = sprintf("%s/%s%03d.example", dir, tag, n)
        }
        out != "" { print >> out }
    ' "$1"
}
split_blocks "$readme" readme- 0
split_blocks "$doc" doc- 1

mkdir "$scratch/bin" "$scratch/run"
for tool in zol2store zol2dump; do
    path=$zol2store
    [ "$tool" = zol2store ] || path=$zol2dump
    # The tool runs under its own name, as on the page.
    if [ ${#emulator[@]} -gt 0 ]; then
        printf '#!/bin/bash\nexec %s -0 %s %q "$@"\n' "${emulator[*]}" "$tool" "$path"
    else
        printf '#!/bin/bash\nexec -a %s %q "$@"\n' "$tool" "$path"
    fi >"$scratch/bin/$tool"
    chmod +x "$scratch/bin/$tool"
done
export PATH=$scratch/bin:$PATH
cd "$scratch/run"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for block in "$scratch"/*.zol2txt; do
    name=$(sed -n '1s/^# \([A-Za-z0-9_-]*\)\.zol2txt\b.*/\1/p' "$block")
    [ -n "$name" ] || { fail "$(basename "$block") names no store"; continue; }
    zol2store build "$block" "$name.zol2" >/dev/null
done
for store in conf snap; do
    [ -f "$store.zol2" ] || fail "no $store.zol2txt block builds $store.zol2"
done

cp conf.zol2 bad.zol2
at=$(grep -boa 'edge-r7' bad.zol2 | cut -d: -f1)
[ "$(echo "$at" | wc -w)" = 1 ] || { echo "FAIL: conf.zol2 holds \"edge-r7\" other than once"; exit 1; }
printf 'E' | dd of=bad.zol2 bs=1 seek="$at" conv=notrunc status=none
zol2dump -u "nonvolatile:$PWD/conf.zol2" >capture.txt
zol2dump -k -u "nonvolatile:$PWD/conf.zol2" >capture-k.txt
zol2dump -u "nonvolatile:$PWD/bad.zol2" >bad.txt
fixtures=$(ls)

# Each command runs in a copy of the fixtures, so that one example's files
# (copy.zol2) never change another's output.
examples=0
for block in "$scratch"/*.example; do
    awk -v base="$block" '
        /^\$ / { n++; cmd = sprintf("%s.%02d.cmd", base, n); out = sprintf("%s.%02d.expected", base, n)
                 print substr($0, 3) > cmd; close(cmd); printf "" > out; next }
        { print >> out }
    ' "$block"
    rm -rf ../work && mkdir ../work && cp $fixtures ../work/
    for cmd in "$block".*.cmd; do
        expected=${cmd%.cmd}.expected
        (cd ../work && bash -c "$(cat "$cmd")" >"${cmd%.cmd}.got" 2>&1) || true
        examples=$((examples + 1))
        if ! cmp -s "$expected" "${cmd%.cmd}.got"; then
            fail "$(cat "$cmd")"
            diff "$expected" "${cmd%.cmd}.got" || true
        fi
    done
done
[ "$examples" -gt 0 ] || fail "no examples found in $doc"
[ "$failures" = 0 ] || exit 1
echo "$examples examples of $(basename "$doc") match the tools"
