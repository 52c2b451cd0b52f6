#!/bin/bash
# Stores written by one build read the same in the other: each fixture
# description is built by the host and by the device zol2store, the two files
# must be identical, and each build's zol2dump must dump the other build's
# store with the shared expected output. A snapshot copy made by the device
# tool must equal the one made by the host tool.
#
# usage: cross_build_check.sh HOST_BUILD_DIR DEVICE_BUILD_DIR
#   The device build's programs run through its CMAKE_CROSSCOMPILING_EMULATOR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
host_build=$1 device_build=$2

program() { # BUILD NAME
    local found
    found=$(find "$1" -type f -name "$2" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
    [ -n "$found" ] || {
        echo "no $2 in $1" >&2
        exit 2
    }
    echo "$found"
}
emulator_line=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$device_build/CMakeCache.txt")
read -r -a emulator <<<"${emulator_line//;/ }"

host_dump=$(program "$host_build" zol2dump)
host_store=$(program "$host_build" zol2store)
device_dump=$(program "$device_build" zol2dump)
device_store=$(program "$device_build" zol2store)
# Each tool is started as plain "zol2dump", the name some messages show.
bin=$(mktemp -d)
mkdir "$bin/host" "$bin/device"
ln -s "$(realpath "$host_dump")" "$bin/host/zol2dump"
ln -s "$(realpath "$device_dump")" "$bin/device/zol2dump"
run_host() { "$@"; }
run_device() { "${emulator[@]}" "$@"; }
dump_as() { # host|device OPTION...
    local side=$1
    shift
    if [ "$side" = device ]; then
        (cd "$bin/device" && "${emulator[@]}" zol2dump "$@")
    else
        (cd "$bin/host" && PATH=$bin/host:$PATH zol2dump "$@")
    fi
}

. "$here/../support/checks.sh"
cleanup+=("$bin")

for description in "$here"/stores/*.zol2txt; do
    kind=$(basename "$description" .zol2txt)
    mkdir "$scratch/$kind"
    run_host "$host_store" build "$description" "$scratch/$kind/by-host"
    run_device "$device_store" build "$description" "$scratch/$kind/by-device"
    cmp -s "$scratch/$kind/by-host" "$scratch/$kind/by-device" ||
        fail "$kind: the host and device builders wrote different stores"
done

checked=0
while IFS='|' read -r name store scheme options; do
    name=${name// /} store=${store// /} scheme=${scheme// /}
    case $name in '' | '#'*) continue ;; esac
    read -r -a opts <<<"$options"
    for way in "host device" "device host"; do
        read -r writer reader <<<"$way"
        dir=$scratch/$store
        cp "$dir/by-$writer" "$dir/dumped"
        dump_as "$reader" "${opts[@]}" -u "$scheme:$dir/dumped" | sed "s|$dir/dumped|@DIR@/$store.zol2|g" \
            >"$scratch/out"
        cmp -s "$here/golden/$name.out" "$scratch/out" ||
            fail "$name: the $reader tool read the $writer store differently: $(diff "$here/golden/$name.out" "$scratch/out" | head -5)"
        checked=$((checked + 1))
    done
done <"$here/cases.txt"

# Snapshot copies, made by each tool from the store the other build wrote.
for way in "host device" "device host"; do
    read -r writer reader <<<"$way"
    dump_as "$reader" -u "nonvolatile:$scratch/kv/by-$writer" -S "nonvolatile:$scratch/snapshot-by-$reader" \
        >/dev/null
done
cmp -s "$scratch/snapshot-by-host" "$scratch/snapshot-by-device" ||
    fail "the host and device tools made different snapshot copies"
"$host_store" print "$scratch/snapshot-by-device" >"$scratch/snapshot.txt" ||
    fail "the host cannot read the device's snapshot copy"

[ "$failures" = 0 ] || exit 1
echo "cross-build check: $checked dumps and the snapshot copies agree"
