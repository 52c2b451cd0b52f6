#!/bin/bash
# The steps of docs/device-build.md's porting table, each run against
# stand-in device libraries laid out as an SDK, in one build tree that each
# step reconfigures:
#  0. device settings in a host build, and a tool prefix without binutils,
#     stop configure;
#  1. a device library that needs another: the link fails until
#     ZOL2DUMP_DEVICE_RPATH_LINK names that one's folder; the programs built
#     carry no run path, and started in a folder holding a library of a
#     device library's name, off the build machine, do not load it; bound
#     at start, they stop before their first line when a library lacks an
#     operation;
#  2. the glibc floor the docs state is the one the built programs need, and
#     the docs list every name the tool exports;
#  3. a device C library older than the floor, lacking a version, or not
#     the target's fails the build, the program and the version named;
#  4. the device library check: a library exporting "usage", at any depth
#     or through a linker script, an operation no library defines, a SONAME
#     no folder holds, a library not of the target; and another SDK in the
#     same tree finds every library again;
#  5. the package: a device library without shlibs information stops cpack
#     with the settings that help; with them, Depends names its package;
#  6. a whole build makes the programs the package ships, nothing more.
#
# usage: device_kit_check.sh SOURCE WORK STANDIN_DIR KIT_DIR READELF TARGET_ROOT EMULATOR CMAKE_ARGS...
#   TARGET_ROOT: where a cross build's target libraries are, "" for a native build
#   EMULATOR: how a target program runs here, "" for a native build
set -euo pipefail

src=$1 work=$2 standin=$3 kit=$4 readelf=$5 target_root=$6 emulator=$7
shift 7
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
rm -rf "$work"
sdk=$work/sdk
mkdir -p "$sdk/lib/private"
cp "$standin"/libzol2.so "$standin"/librux.so "$standin"/liblrux.so "$sdk/lib/"
cp -P "$kit"/libnimr.so* "$kit"/libclash.so "$sdk/lib/"
cp "$kit"/libnimrtext.so "$sdk/lib/private/"
build=$work/build
# The SDK's sysroot, copied as a vendor's is: files no package of the build
# machine owns. A cross build copies the target root whole (its libc.so
# script names /usr/<triplet>/lib, which the link inside the sysroot
# answers); a native one copies the C library's files into a folder of
# links to the rest of the build machine's.
sysroot=$work/sysroot
mkdir -p "$sysroot/usr"
if [ -n "$target_root" ]; then
    cp -a "$target_root/lib" "$sysroot/lib"
    cp -a "$target_root/include" "$sysroot/usr/include"
    ln -s ../lib "$sysroot/usr/lib"
    ln -s .. "$sysroot/usr/${target_root##*/}"
else
    arch_dir=$(dirname "$(gcc -print-file-name=libc.so.6)")
    for dir in lib64 usr/lib usr/lib64 usr/include; do
        [ ! -e "/$dir" ] || ln -s "/$dir" "$sysroot/$dir"
    done
    copy=$sysroot/lib/${arch_dir##*/}
    mkdir -p "$copy"
    ln -s "$arch_dir"/* "$copy/"
    loaders=("$arch_dir"/ld-linux*.so.*)
    for lib in libc.so.6 libm.so.6 "${loaders[0]##*/}"; do
        rm "$copy/$lib"
        cp -L "$arch_dir/$lib" "$copy/$lib"
    done
fi

configure() { # CMAKE_ARGS...: configure the build tree, stopping on failure
    LC_ALL=C cmake -S "$src" -B "$build" "$@" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; exit 1; }
}
build_fails() { # WHAT [TARGET...]: the build of zol2dump, zol2seamcheck and the targets must fail
    local what=$1
    shift
    # Both programs' checks run, whatever the generator: make and ninja
    # stop at the first failure unless told to keep going.
    local keep_going=(-k)
    [ -f "$build/build.ninja" ] && keep_going=(-k 0)
    if LC_ALL=C cmake --build "$build" --target zol2dump zol2seamcheck "$@" -- "${keep_going[@]}" \
        >"$work/build.log" 2>&1; then
        fail "$what: the build passed"
        return 1
    fi
}
# The CMake messages of the build log, one a line (joined where CMake
# wrapped them), sorted, each once: parallel jobs may fail in either order,
# and make runs a failed check again for the second program.
build_message() {
    sed -n '/^CMake Error at/,/^$/{/^CMake Error at/d;s/^  //;p}' "$work/build.log" |
        awk 'BEGIN { RS = "" } { gsub(/\n/, " "); print }' | sed "s|$work|WORK|g; s|$kit|KIT|g" | LC_ALL=C sort -u
}
expect_message() { # WHAT EXPECTED
    local got
    got=$(build_message)
    [ "$got" = "$2" ] || fail "$1: message
$got
expected:
$2"
}

# 0. Settings that cannot work stop configure: device settings in a host
# build, and (cross builds) a tool prefix without binutils. Each row: the
# settings (;-separated) and the message expected.
cmake_args=("$@")
configure_fails() { # LABEL SETTINGS EXPECTED: a configure of a tree of its own
    local args got
    IFS=';' read -r -a args <<<"$2"
    rm -rf "$work/other"
    if LC_ALL=C cmake -S "$src" -B "$work/other" -DZOL2DUMP_BUILD_TESTS=OFF "${args[@]}" \
        "${cmake_args[@]}" >"$work/other.log" 2>&1; then
        fail "$1: configure passed"
        return
    fi
    got=$(sed -n '/^CMake Error at/,/^\(Call Stack\|$\)/{/^CMake Error at/d;/^Call Stack/d;s/^  //;p}' \
        "$work/other.log" | paste -sd' ' | sed "s/ *\$//; s|$work|WORK|g")
    [ "$got" = "$3" ] || fail "$1: message
$got
expected:
$3"
}
host_row() { # SETTING: given to a host build
    configure_fails "$1 alone" "-D$1=$sdk/lib" \
        "$1 is set, but ZOL2DUMP_PLATFORM is host: the host store library would be linked; add -DZOL2DUMP_PLATFORM=device, or clear $1 (-D$1=) for a host build."
}
host_row ZOL2DUMP_DEVICE_LIBS
host_row ZOL2DUMP_DEVICE_HEADERS
host_row ZOL2DUMP_DEVICE_LIB_DIR
if [ -n "$target_root" ]; then
    # A vendor prefix whose compilers are there but no binutils.
    mkdir -p "$work/bin"
    for tool in gcc g++; do
        printf '#!/bin/sh\nexec powerpc-linux-gnu-%s "$@"\n' "$tool" >"$work/bin/vendor-$tool"
        chmod +x "$work/bin/vendor-$tool"
    done
    configure_fails "a prefix without binutils" "-DZOL2_CROSS_PREFIX=$work/bin/vendor-" \
        "The target's binutils are missing: no WORK/bin/vendor-nm, WORK/bin/vendor-readelf, WORK/bin/vendor-strip (tool prefix ZOL2_CROSS_PREFIX=WORK/bin/vendor-); the build machine's own would misread the target's files; install the SDK's binutils beside its compiler, or name them in CMAKE_NM, CMAKE_READELF and CMAKE_STRIP."
fi
echo "ok 0: device settings in a host build and a prefix without binutils stop configure"

# 1. In the SDK's sysroot, the linker must find libnimrtext.so, which
# libnimr.so.1 needs; the sysroot's C library is the one checked.
configure -DCMAKE_SYSROOT="$sysroot" -DZOL2DUMP_PLATFORM=device -DZOL2DUMP_DEVICE_LIB_DIR="$sdk/lib" \
    -DZOL2DUMP_BUILD_TESTS=OFF "$@"
libc=$(sed -n 's/^ZOL2DUMP_TARGET_LIBC:FILEPATH=//p' "$build/CMakeCache.txt")
case $libc in "$sysroot"/*/libc.so.6) ;; *) fail "the C library checked is '$libc', not the sysroot's" ;; esac
build_fails "without -rpath-link" &&
    expect_message "without -rpath-link" "libnimr.so needs libnimrtext.so, in none of the library folders (ZOL2DUMP_DEVICE_LIB_DIR, ZOL2DUMP_DEVICE_RPATH_LINK, the sysroot's and the compiler's): name its folder in ZOL2DUMP_DEVICE_RPATH_LINK"
configure -DZOL2DUMP_DEVICE_RPATH_LINK="$sdk/lib/private"
cmake --build "$build" --target zol2dump zol2seamcheck zol2dump_libc_check >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
echo "ok 1: links in the sysroot with ZOL2DUMP_DEVICE_RPATH_LINK, checked against its C library"

# On the device the SDK's folders are not there: with them gone, a program
# started in a folder holding libraries of the device libraries' names must
# find none of them, not load the one planted.
got=$("$readelf" -d "$build/zolutils/sup/zol2dump" "$build/seamcheck/zol2seamcheck" |
    { grep -E 'R(UN)?PATH' || true; })
[ -z "$got" ] || fail "the programs carry run paths: $got"
planted=$work/planted
mkdir -p "$planted"
for lib in libzol2.so libnimr.so.1 librux.so liblrux.so; do cp "$kit/libplanted.so" "$planted/$lib"; done
mv "$sdk" "$sdk.away"
for program in zolutils/sup/zol2dump seamcheck/zol2seamcheck; do
    # shellcheck disable=SC2086
    got=$(cd "$planted" && env -u LD_LIBRARY_PATH $emulator "$build/$program" --version 2>&1 |
        sed "s|$work|WORK|g") || true
    expected="WORK/build/$program: error while loading shared libraries: libzol2.so: cannot open shared object file: No such file or directory"
    [ "$got" = "$expected" ] || fail "${program##*/} started beside planted libraries: $got
expected:
$expected"
done
mv "$sdk.away" "$sdk"
echo "ok 1b: no run path; a library planted in the current folder is not loaded"

# Bound at start: the same libraries, found through LD_LIBRARY_PATH, lack
# every operation, and each program stops before it runs a line of its own
# (the planted library's constructor included), with the loader's 127 and
# the first operation it could not bind.
operations="zol2_[a-z0-9_]*|nimr2str|rux_[a-z_]*|lrux_view_ver_move2loc"
for program in zolutils/sup/zol2dump seamcheck/zol2seamcheck; do
    # shellcheck disable=SC2086
    got=$(LD_LIBRARY_PATH=$planted $emulator "$build/$program" --version 2>&1; echo "exit $?")
    got=$(sed -E "s|$work|WORK|g; s/undefined symbol: ($operations)\$/undefined symbol: OPERATION/" <<<"$got")
    expected="WORK/build/$program: symbol lookup error: WORK/build/$program: undefined symbol: OPERATION
exit 127"
    [ "$got" = "$expected" ] || fail "${program##*/} with libraries lacking the operations: $got
expected:
$expected"
done
echo "ok 1c: a library lacking an operation stops the programs at start"

# 2. The floor the docs state, and the exports they list.
doc=$src/docs/device-build.md
floor=$(sed -n 's/.*C library must be glibc \([0-9.]*\) or newer.*/\1/p' "$doc")
newest() { # PROGRAM: the newest GLIBC_ version it needs
    "$readelf" -V "$1" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V | tail -n 1
}
got=$(newest "$build/zolutils/sup/zol2dump")
[ -n "$floor" ] && [ "$got" = "$floor" ] || fail "docs state glibc '$floor', zol2dump needs $got"
got=$(newest "$build/seamcheck/zol2seamcheck")
[ "$(printf '%s\n' "$got" "$floor" | sort -V | tail -n 1)" = "$floor" ] ||
    fail "zol2seamcheck needs glibc $got, above the stated $floor"
listed=$(sed -n '/<!-- exports -->/,/<!-- \/exports -->/p' "$doc" | { grep -o '`[a-z0-9_]*`' || true; } | tr -d '`' |
    LC_ALL=C sort)
nm=${readelf%readelf}nm
exported=$("$nm" --defined-only --extern-only "$build"/zolutils/sup/CMakeFiles/zol2dump_core.dir/*.o |
    awk 'NF == 3 { print $3 }' | LC_ALL=C sort -u)
[ "$listed" = "$exported" ] || fail "docs list other exports than the tool's: $(diff <(echo "$listed") \
    <(echo "$exported") | grep '^[<>]' | paste -sd' ')"
echo "ok 2: glibc $floor as stated; $(echo "$exported" | wc -l) exports listed"

# Rows of settings and the build's message: LABEL|SETTINGS|MESSAGE, the
# settings ;-separated (a list's items by commas), the message's lines by
# "\n". TARGET...: what is built besides the programs.
rows() {
    local label settings expected
    while IFS='|' read -r label settings expected; do
        IFS=';' read -r -a args <<<"$settings"
        configure "${args[@]//,/;}"
        build_fails "$label" "$@" && expect_message "$label" "$(printf '%b' "$expected")"
    done
}
# An ELF header alone, of CLASS (1: 32-bit, 2: 64-bit), DATA (1: little-,
# 2: big-endian) and MACHINE: enough for a check that reads nothing more.
fake_elf() {
    local low=$(($3 & 255)) high=$(($3 >> 8)) machine
    if [ "$2" = 2 ]; then machine=$(printf '\\x%02x\\x%02x' $high $low); else
        machine=$(printf '\\x%02x\\x%02x' $low $high); fi
    printf '%b' "\\x7fELF\\x0$1\\x0$2\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x03\\x00$machine" >"$4"
    head -c 44 /dev/zero >>"$4"
}
# The target as the programs built here have it, and a machine it is not.
header=$("$readelf" -h "$build/zolutils/sup/zol2dump")
bits=32 class=1 order=little data=1 machine=x86-64 number=62 other=PowerPC other_number=20
[[ $header =~ Class:\ *ELF64 ]] && bits=64 class=2
[[ $header =~ big\ endian ]] && order=big data=2
[[ $header =~ Machine:\ *PowerPC ]] && machine=PowerPC number=20 other=x86-64 other_number=62
target="$bits-bit $order-endian $machine"
mkdir -p "$work/elf"
fake_elf $class $data $other_number "$work/elf/other_machine.so"
fake_elf $class $((3 - data)) $number "$work/elf/other_order.so"
[ $order = big ] && other_order=little || other_order=big
built_for="the programs are built for $target"

# 3. The device's C library: older than the floor, lacking a version below
# the newest it has, or not the target's at all. The check is part of every
# full build; its target alone is enough here.
rows zol2dump_libc_check <<ROWS
an old C library|-DZOL2DUMP_TARGET_LIBC=$kit/old_libc/libc.so.6|zol2dump needs GLIBC_$floor of libc.so.6, which the device's C library KIT/old_libc/libc.so.6 lacks (its newest is GLIBC_2.30)\nzol2seamcheck needs GLIBC_$floor of libc.so.6, which the device's C library KIT/old_libc/libc.so.6 lacks (its newest is GLIBC_2.30)
a C library lacking GLIBC_2.4|-DZOL2DUMP_TARGET_LIBC=$kit/gap_libc/libc.so.6|zol2dump needs GLIBC_2.4 of libc.so.6, which the device's C library KIT/gap_libc/libc.so.6 lacks (its newest is GLIBC_2.36)\nzol2seamcheck needs GLIBC_2.4 of libc.so.6, which the device's C library KIT/gap_libc/libc.so.6 lacks (its newest is GLIBC_2.36)
a C library of another machine|-DZOL2DUMP_TARGET_LIBC=$work/elf/other_machine.so|The device's C library WORK/elf/other_machine.so is a $bits-bit $order-endian $other ELF file; $built_for
ROWS
[ ! -e "$build/zolutils/sup/zol2dump" ] || fail "a C library: zol2dump was left in place"
echo "ok 3: an old, incomplete or foreign C library stops the build"

# 4. A device library exporting one of the tool's names.
configure -DZOL2DUMP_TARGET_LIBC= -DZOL2DUMP_DEVICE_LIBS="zol2;nimr;rux;lrux;clash"
build_fails "a clashing name" &&
    expect_message "a clashing name" "libclash.so exports usage, which zol2dump exports too: the library's own uses of the name would reach zol2dump's definition instead of its own."
echo "ok 4: a device library exporting usage stops the build"

# 4b. What the device libraries pull in, linker scripts in their place,
# and libraries not of the target.
mkdir -p "$work/deep" "$work/script"
cp "$kit/deep/libnimrtext.so" "$work/deep/"
cp "$sdk/lib/librux.so" "$work/script/librux.so.0"
cp "$sdk/lib/libclash.so" "$work/script/"
printf '/* the vendor'"'"'s development link */\nGROUP ( librux.so.0 AS_NEEDED ( libclash.so ) )\n' \
    >"$work/script/librux.so"
printf 'OUTPUT_FORMAT(elf32-powerpc)\n' >"$work/script/librux-text.so"
clash_tail="which zol2dump exports too: the library's own uses of the name would reach zol2dump's definition instead of its own."
rows <<ROWS
an operation missing|-DZOL2DUMP_DEVICE_LIBS=zol2,nimr,rux|No device library defines lrux_view_ver_move2loc, which zol2dump calls (looked in libzol2.so, libnimr.so, librux.so, what they need, and libc.so.6): bound at start, the program would stop before its first line
a clash one library deep|-DZOL2DUMP_DEVICE_LIBS=zol2,nimr,rux,lrux;-DZOL2DUMP_DEVICE_RPATH_LINK=$work/deep|libnimrtext.so exports usage, $clash_tail
a linker script|-DZOL2DUMP_DEVICE_RPATH_LINK=$sdk/lib/private;-DZOL2DUMP_LIB_rux=$work/script/librux.so|libclash.so exports usage, $clash_tail
a SONAME no folder holds|-DZOL2DUMP_LIB_rux=$sdk/lib/librux.so;-DZOL2DUMP_LIB_nimr=$kit/soname/libnimr.so|KIT/soname/libnimr.so has the SONAME libnimr-3.1.so, which no library folder holds: the programs would need a file of that name, which the device may lack; give the library as the device has it, its file of the SONAME beside it
a library of another machine|-DZOL2DUMP_LIB_lrux=$work/elf/other_machine.so|The device library WORK/elf/other_machine.so is a $bits-bit $order-endian $other ELF file; $built_for
a library of another byte order|-DZOL2DUMP_LIB_lrux=$work/elf/other_order.so|The device library WORK/elf/other_order.so is a $bits-bit $other_order-endian $machine ELF file; $built_for
a script naming no library|-DZOL2DUMP_LIB_lrux=$sdk/lib/liblrux.so;-DZOL2DUMP_LIB_nimr=$sdk/lib/libnimr.so;-DZOL2DUMP_LIB_rux=$work/script/librux-text.so|WORK/script/librux-text.so (ZOL2DUMP_LIB_rux) is neither a library nor a linker script whose INPUT or GROUP names libraries found here: set ZOL2DUMP_LIB_rux to the library file itself
ROWS
configure -DZOL2DUMP_LIB_rux="$sdk/lib/librux.so"
echo "ok 4b: clashes one library deep and through linker scripts, missing operations"

# 4c. Another SDK in the same build tree: every library is found again and
# the programs are linked with the new ones.
cp -a "$sdk" "$work/sdk2"
configure -DZOL2DUMP_DEVICE_LIB_DIR="$work/sdk2/lib"
got=$({ grep '^-- zol2dump: .* looked up again$' "$work/configure.log" || true; }
    sed -n 's/^\(ZOL2DUMP_LIB_[a-z0-9]*\):FILEPATH=/\1 /p' "$build/CMakeCache.txt" | LC_ALL=C sort)
expected="-- zol2dump: ZOL2DUMP_DEVICE_LIB_DIR changed: the device libraries are looked up again
ZOL2DUMP_LIB_lrux $work/sdk2/lib/liblrux.so
ZOL2DUMP_LIB_nimr $work/sdk2/lib/libnimr.so
ZOL2DUMP_LIB_rux $work/sdk2/lib/librux.so
ZOL2DUMP_LIB_zol2 $work/sdk2/lib/libzol2.so"
[ "$got" = "$expected" ] || fail "another SDK: found
$got
expected:
$expected"
cmake --build "$build" --target zol2dump >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# ninja names the program from the top of the tree, make from its folder.
grep -Eq 'Linking CXX executable (zolutils/sup/)?zol2dump$' "$work/build.log" ||
    fail "another SDK: zol2dump was not linked again: $(cat "$work/build.log")"
configure -DZOL2DUMP_DEVICE_LIB_DIR="$sdk/lib"
echo "ok 4c: another ZOL2DUMP_DEVICE_LIB_DIR finds every library again"

# 5. The package.
configure -DZOL2DUMP_DEVICE_LIBS="zol2;nimr;rux;lrux"
cmake --build "$build" --target zol2dump zol2seamcheck packaged_docs >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
pack() { (cd "$build" && LC_ALL=C cpack -G DEB -B "$work/pack") >"$work/build.log" 2>&1; }
if pack; then
    fail "cpack passed with a device library of no known package"
else
    got=$(sed -n '/^CMake Error at/,/^$/{/^CMake Error at/d;s/^  //;p}' "$work/build.log" | paste -sd' ' |
        sed 's/ *$//')
    expected="No package is known to provide libnimr.so.1: give its shlibs line in ZOL2DUMP_DEVICE_SHLIBS or name the device libraries' packages in ZOL2DUMP_DEVICE_DEPENDS"
    [ "$got" = "$expected" ] || fail "cpack: message
$got
expected:
$expected"
fi
echo 'libnimr 1 vendor-nimr (>= 2.0)' >"$work/shlibs"
# The sysroot's C library is no package's: its libc6 entry is the
# programs' own floor.
for row in "shlibs|-DZOL2DUMP_DEVICE_SHLIBS=$work/shlibs|vendor-nimr (>= 2.0)" \
    "depends|-DZOL2DUMP_DEVICE_SHLIBS=;-DZOL2DUMP_DEVICE_DEPENDS=vendor-zol2 (>= 3.1)|vendor-zol2 (>= 3.1)"; do
    IFS='|' read -r label settings expected <<<"$row"
    IFS=';' read -r -a args <<<"$settings"
    configure "${args[@]}"
    rm -rf "$work/pack"
    pack || { cat "$work/build.log"; fail "cpack with $label failed"; continue; }
    got=$(dpkg-deb -f "$work"/pack/*.deb Depends)
    [ "$got" = "libc6 (>= $floor), $expected" ] ||
        fail "Depends with $label: '$got', expected 'libc6 (>= $floor), $expected'"
done
echo "ok 5: Depends from shlibs, else as given"

# 6. A whole build makes what the device package ships, and no zol2store
# (nor the host library and demo store that come with it).
cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
got=$(cd "$build" && find . -type f \( -perm -u+x -o -name '*.a' -o -name '*.zol2' \) |
    grep -v /CMakeFiles/ | LC_ALL=C sort)
expected="./seamcheck/zol2seamcheck
./zolutils/sup/zol2dump"
[ "$got" = "$expected" ] || fail "a whole device build made
$got
expected:
$expected"
echo "ok 6: a whole device build makes zol2dump and zol2seamcheck alone"

[ "$failures" = 0 ] || exit 1
