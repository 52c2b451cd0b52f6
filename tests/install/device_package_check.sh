#!/bin/bash
# A build against the device's own store libraries installs and packages
# zol2dump and zol2seamcheck, no zol2store: that only knows the host
# library's store format. The host library itself stands in for the device's
# libraries here.
#
# usage: device_package_check.sh SOURCE_DIR STAND_IN_LIB_DIR C++_COMPILER
set -euo pipefail

source_dir=$1 lib_dir=$2 cxx=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DZOL2DUMP_PLATFORM=device -DZOL2DUMP_DEVICE_LIB_DIR="$lib_dir" -DZOL2DUMP_DEVICE_LIBS=zol2host \
    -DZOL2DUMP_BUILD_TESTS=OFF >"$scratch/configure.log" || {
    cat "$scratch/configure.log"
    exit 1
}
cmake --build "$scratch/build" --target zol2dump zol2seamcheck packaged_docs >"$scratch/build.log" || {
    cat "$scratch/build.log"
    exit 1
}

expected='./usr/bin/zol2dump
./usr/bin/zol2seamcheck
./usr/share/doc/zol2dump/changelog.gz
./usr/share/doc/zol2dump/copyright
./usr/share/doc/zol2dump/output.md
./usr/share/doc/zol2dump/troubleshooting.md
./usr/share/man/man1/zol2dump.1.gz
./usr/share/man/man1/zol2seamcheck.1.gz'
DESTDIR=$scratch/root cmake --install "$scratch/build" --prefix /usr --component tools >/dev/null
got=$(cd "$scratch/root" && find . -type f | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "installed files differ:
$got
expected:
$expected"

(cd "$scratch/build" && cpack -G DEB -B "$scratch/pack" >"$scratch/cpack.log") || {
    cat "$scratch/cpack.log"
    exit 1
}
deb=$(find "$scratch/pack" -maxdepth 1 -name '*.deb')
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "packaged files differ:
$got
expected:
$expected"
if dpkg-deb -f "$deb" Description | grep -q zol2store; then
    fail "the description promises zol2store: $(dpkg-deb -f "$deb" Description)"
fi

[ "$failures" = 0 ] || exit 1
echo "device build packages zol2dump and zol2seamcheck, no zol2store"
