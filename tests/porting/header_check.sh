#!/bin/bash
# One row of the device header check: platform/*.h copied as the "device's
# headers", with one difference planted, must fail configure with exactly the
# message of that row; the untouched or merely respelt copies must pass.
#
# usage: header_check.sh ROW SOURCE_DIR WORK_DIR POINTER_SIZE CMAKE_ARGS...
set -euo pipefail

row=$1 src=$2 work=$3 ptr=$4
shift 4
# Each row: the edit planted in the copy (a sed script over every header) and
# the configure message expected, "" for a configure that must pass.
long32=int32_t
[ "$ptr" != 4 ] || long32=long
case $row in
identical) edit='' expected='' ;;
respelt)
    # Other spellings of the same layout: the check compares what the compiler
    # makes of the headers, not their text.
    edit="s/typedef uint32_t zol2_handle;/typedef unsigned int zol2_handle;/
s/typedef int32_t zol2_err;/typedef $long32 zol2_err;/
s/unsigned char \*data;/void *data;/
s/^#define LOC_FIRST 1/enum { LOC_FIRST = 1, LOC_NEXT = 3 };/
/^#define LOC_NEXT 3/d
s/zol2_close(zol2_handle handle)/zol2_close(zol2_handle)/" expected='' ;;
swapped_datum_fields)
    edit='/unsigned char \*data;/{h;d}
/int32_t len;/G'
    expected="The device headers differ from platform/ in datum.data.offset: $ptr there, 0 in platform/" ;;
handle_64_bit)
    edit='s/typedef uint32_t zol2_handle;/typedef uint64_t zol2_handle;/'
    expected="The device headers differ from platform/ in zol2_handle.size: 8 there, 4 in platform/" ;;
other_loc_next)
    edit='s/#define LOC_NEXT 3/#define LOC_NEXT 2/'
    expected="The device headers differ from platform/ in LOC_NEXT: 2 there, 3 in platform/" ;;
prototype_extra_parameter)
    edit='s/zol2_close(zol2_handle handle);/zol2_close(zol2_handle handle, int32_t flags);/'
    expected="The device headers differ from platform/ in zol2_close.parameters: 2 there, 1 in platform/" ;;
missing_prototype)
    # A declaration the tool calls is missing: the compiler's first error says which.
    edit='/^datum \*zol2_fetch(/,/;$/d'
    expected="The device headers in WORK/include do not declare what the tool calls: SRC/cmake/seam_probe.cpp:LINE: error: 'zol2_fetch' was not declared in this scope" ;;
*)
    echo "no row $row"
    exit 2
    ;;
esac

rm -rf "$work"
mkdir -p "$work/include" "$work/lib"
# The headers are checked in a device build, whose libraries configure only
# finds by name: files of those names are enough, nothing is linked.
touch "$work"/lib/lib{zol2,nimr,rux,lrux}.so
cp "$src"/platform/*.h "$work/include/"
[ -z "$edit" ] || sed -i -e "$edit" "$work"/include/*.h
if [ "$row" != identical ] && cmp -s "$src/platform/zol2.h" "$work/include/zol2.h" &&
    cmp -s "$src/platform/zol2_types.h" "$work/include/zol2_types.h"; then
    echo "row $row planted nothing"
    exit 1
fi

set +e
# The compiler's own words, as the C locale has them.
LC_ALL=C cmake -S "$src" -B "$work/build" -DZOL2DUMP_BUILD_TESTS=OFF -DZOL2DUMP_PLATFORM=device \
    -DZOL2DUMP_DEVICE_LIB_DIR="$work/lib" -DZOL2DUMP_DEVICE_HEADERS="$work/include" "$@" \
    >"$work/out" 2>"$work/err"
rc=$?
set -e
# The message itself: the lines between CMake's "CMake Error at FILE:LINE"
# and its call stack, joined again where CMake wrapped them.
got=$(sed -n '/^CMake Error at/,/^Call Stack/{/^CMake Error at/d;/^Call Stack/d;s/^  //;p}' "$work/err" |
    paste -sd' ' | sed -e "s|$work|WORK|g; s|$src|SRC|g; s|seam_probe.cpp:[0-9]*:[0-9]*:|seam_probe.cpp:LINE:|")
if [ -z "$expected" ]; then
    [ "$rc" = 0 ] && [ -z "$got" ] || { echo "configure failed (exit $rc):"; cat "$work/err"; exit 1; }
    grep -x -- '-- zol2dump: the device headers agree with platform/ ([0-9]* facts)' "$work/out"
else
    [ "$rc" != 0 ] || { echo "configure passed; expected: $expected"; exit 1; }
    [ "$got" = "$expected" ] || { printf 'message:\n%s\nexpected:\n%s\n' "$got" "$expected"; exit 1; }
    echo "$got"
fi
