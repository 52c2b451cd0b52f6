#!/bin/bash
# Configures and builds zol2dump and zol2seamcheck with
# -DZOL2DUMP_PLATFORM=device against stand-in device libraries, checks that
# each program names libc and those libraries only, that zol2dump imports
# no thread call (it has one thread), and runs the seam check against them.
# Usage: device_link_check.sh SOURCE WORK STANDIN_DIR READELF "EMULATOR" STORES CMAKE_ARGS...
set -eu
src=$1 work=$2 standin=$3 readelf=$4 emulator=$5 stores=$6
shift 6
build=$work/build
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src" -B "$build" -G Ninja -DZOL2DUMP_PLATFORM=device \
    -DZOL2DUMP_DEVICE_LIB_DIR="$standin" -DZOL2DUMP_BUILD_TESTS=OFF "$@" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j4 --target zol2dump zol2seamcheck >"$work/build.log" ||
    { cat "$work/build.log"; exit 1; }
libs=(libc.so.6 libzol2.so libnimr.so librux.so liblrux.so)
here=$(dirname "$0")
bash "$here/needed_check.sh" "$readelf" "$build/zolutils/sup/zol2dump" "${libs[@]}"
bash "$here/needed_check.sh" "$readelf" "$build/seamcheck/zol2seamcheck" "${libs[@]}"
nm=${readelf%readelf}nm
threads=$("$nm" -D --undefined-only "$build/zolutils/sup/zol2dump" | awk '{ print $NF }' |
    grep -E '^(pthread_|sem_|thrd_|mtx_|cnd_|clone)' || true)
[ -z "$threads" ] || { echo "zol2dump imports thread calls:" $threads; exit 1; }
cp "$stores"/kv.zol2 "$stores"/rux4.zol2 "$work"/
cd "$work"
# shellcheck disable=SC2086
LD_LIBRARY_PATH=$standin $emulator "$build/seamcheck/zol2seamcheck" \
    --scratch "nonvolatile:$PWD/scratch" --read-only nonvolatile:kv.zol2 --deleted 1 \
    --read-only nonvolatile:rux4.zol2
