#!/bin/bash
# Installs the build into a scratch root, renders the manual page and packs the
# Debian package, checking each against what the build is meant to ship.
#
# usage: install_test.sh BUILD_DIR DEB_ARCH ELF_CLASS ELF_DATA ELF_MACHINE [EMULATOR WORD...]
#   ELF_CLASS 1 (32-bit) or 2 (64-bit), ELF_DATA 1 (little) or 2 (big endian),
#   ELF_MACHINE the e_machine number of the target (20 PowerPC, 62 x86-64),
#   EMULATOR what runs the target's programs on this machine, if anything.
set -euo pipefail

build=$1 deb_arch=$2 elf_class=$3 elf_data=$4 elf_machine=$5
shift 5
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/../support/checks.sh"

expected_files='./usr/bin/zol2dump
./usr/bin/zol2seamcheck
./usr/bin/zol2store
./usr/share/doc/zol2dump/changelog.gz
./usr/share/doc/zol2dump/copyright
./usr/share/doc/zol2dump/output.md
./usr/share/doc/zol2dump/troubleshooting.md
./usr/share/doc/zol2dump/zol2store.md
./usr/share/man/man1/zol2dump.1.gz
./usr/share/man/man1/zol2seamcheck.1.gz
./usr/share/man/man1/zol2store.1.gz'

# The ELF identification and machine of a program, as "class data machine".
elf_of() {
    local ident machine
    ident=$(od -An -tu1 -j4 -N2 "$1" | tr -s ' ' | sed 's/^ //')
    if [ "${ident#* }" = 2 ]; then
        machine=$(od -An -tu1 -j18 -N2 "$1" | awk '{ print $1 * 256 + $2 }')
    else
        machine=$(od -An -tu1 -j18 -N2 "$1" | awk '{ print $2 * 256 + $1 }')
    fi
    echo "$ident $machine"
}

check_programs() { # ROOT WHAT
    local p
    for p in zol2dump zol2store zol2seamcheck; do
        [ -f "$1/usr/bin/$p" ] || fail "$2: $p is missing"
        [ -x "$1/usr/bin/$p" ] || fail "$2: $p is not executable"
        got=$(elf_of "$1/usr/bin/$p")
        [ "$got" = "$elf_class $elf_data $elf_machine" ] ||
            fail "$2: $p is ELF '$got', expected '$elf_class $elf_data $elf_machine'"
    done
}

# 1. cmake --install honours the prefix and DESTDIR.
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr --component tools >"$scratch/install.log"
# What this install put in place, before the next one lists its own.
cp "$build/install_manifest_tools.txt" "$scratch/manifest"
got=$(cd "$root" && find . -type f | LC_ALL=C sort)
[ "$got" = "$expected_files" ] || fail "installed files differ:
$got
expected:
$expected_files"
check_programs "$root" "install"
head -n 1 "$root/usr/share/doc/zol2dump/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "copyright is not in the machine-readable format"
changelog_version=$(zcat "$root/usr/share/doc/zol2dump/changelog.gz" | sed -n '1s/^zol2dump (\([^)]*\)) .*/\1/p')

# 1b. --strip leaves the programs without their symbol tables; the plain
# install keeps them.
stripped=$scratch/stripped
DESTDIR=$stripped cmake --install "$build" --prefix /usr --component tools --strip >"$scratch/strip.log"
for p in zol2dump zol2store zol2seamcheck; do
    if grep -qa '\.symtab' "$stripped/usr/bin/$p"; then fail "--strip left the symbol table in $p"; fi
    grep -qa '\.symtab' "$root/usr/bin/$p" || fail "the plain install stripped $p"
done
check_programs "$stripped" "stripped install"

# 2. The manual pages render without a single warning; zol2dump's documents
# every option of the option string, zol2seamcheck's every case it runs.
for page in zol2dump zol2store zol2seamcheck; do
    MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$root/usr/share/man/man1/$page.1.gz" \
        >"$scratch/$page.txt" 2>"$scratch/$page.err" || fail "man $page exited with $?"
    [ ! -s "$scratch/$page.err" ] || fail "man $page warned: $(cat "$scratch/$page.err")"
    head -n 1 "$scratch/$page.txt" | grep -q "^${page^^}(1) " || fail "$page.1 renders no $page(1) title"
done
for letter in 1 2 s S Z V h f t u z k b; do
    grep -Eq "^       -$letter( |$)" "$scratch/zol2dump.txt" || fail "zol2dump.1 has no entry for -$letter"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS URIS OUTPUT DIAGNOSTICS NOTES 'EXIT STATUS' EXAMPLES; do
    grep -qx "$section" "$scratch/zol2dump.txt" || fail "zol2dump.1 has no $section section"
done
seam_cases=$(sed 's/^[a-zA-Z]* *\([a-z0-9-]*\).*/\1/' "$(dirname "$0")/../seamcheck/golden/host_library.out")
for name in $seam_cases; do
    grep -Eq "^       $name( |$)" "$scratch/zol2seamcheck.txt" || fail "zol2seamcheck.1 has no entry for $name"
done
for directive in kind params entry deleted view token key version end; do
    grep -Eq "^       $directive( |$)" "$scratch/zol2store.txt" || fail "zol2store.1 has no entry for $directive"
done

# 2b. Every document a page cites, by its installed path or its path in the
# source tree, is installed.
for page in zol2dump zol2store zol2seamcheck; do
    grep -Eo '(/usr/share/doc/zol2dump/|docs/)[A-Za-z0-9_.-]*[A-Za-z0-9]' "$scratch/$page.txt" |
        sed 's|.*/||' | sort -u | while read -r cited; do
        [ -f "$root/usr/share/doc/zol2dump/$cited" ] ||
            echo "$page(1) cites $cited, which is not installed"
    done
done >"$scratch/cited"
[ ! -s "$scratch/cited" ] || fail "$(cat "$scratch/cited")"

# 2c. zol2store(1)'s EXAMPLES, pasted from the rendered page into a shell as
# they stand (prose dropped, /tmp/ made the scratch directory), run with the
# installed programs and print what they should.
mkdir "$scratch/bin" "$scratch/paste"
for p in zol2dump zol2store; do
    printf '#!/bin/bash\nexec %s %q "$@"\n' "${emulator[*]}" "$root/usr/bin/$p" >"$scratch/bin/$p"
    chmod +x "$scratch/bin/$p"
done
sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' "$scratch/zol2store.txt" | sed '1d;$d' |
    grep -Ev '^       [^ ]|^$' | sed 's|/tmp/|./|g' >"$scratch/paste.sh"
(cd "$scratch/paste" && PATH=$scratch/bin:$PATH bash "$scratch/paste.sh") >"$scratch/paste.out" 2>&1 ||
    fail "zol2store(1) EXAMPLES pasted exit with $?"
diff -u "$here/golden/zol2store_examples.out" "$scratch/paste.out" ||
    fail "zol2store(1) EXAMPLES pasted print other than golden/zol2store_examples.out"

# 2d. The uninstall removes every file the install put there, and the
# package's documentation directory, and nothing else, naming each; then
# the manifest, so that a second uninstall says nothing is installed.
mkdir -p "$scratch/others/usr/share/doc/other"
touch "$scratch/others/usr/share/doc/other/keep"
cp -a "$scratch/others/." "$root/"
uninstall() { # MANIFEST
    DESTDIR=$root cmake -DMANIFEST="$1" -DDOC_DIR_NAME=zol2dump \
        -P "$here/../../cmake/Uninstall.cmake" 2>&1
}
# The text of a CMake error in LOG, its wrapped lines joined.
error_text() { # LOG
    sed 1d "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}
# A manifest another user's install left (root's, uninstalled as a user)
# is refused by name, and nothing is removed. Only root can make one here.
if [ "$(id -u)" = 0 ]; then
    cp "$scratch/manifest" "$scratch/foreign"
    chown 65534 "$scratch/foreign"
    if uninstall "$scratch/foreign" >"$scratch/foreign.log"; then
        fail "the uninstall of another user's manifest succeeded"
    fi
    [ "$(error_text "$scratch/foreign.log")" = "$scratch/foreign belongs to user 65534, not to you (0): that user installed, so uninstall as that user (sudo for an install as root)" ] ||
        fail "the refusal of another user's manifest: $(cat "$scratch/foreign.log")"
    [ -f "$root/usr/bin/zol2dump" ] || fail "the refused uninstall removed files"
fi
cp "$scratch/manifest" "$scratch/manifest.kept"
uninstall "$scratch/manifest" >"$scratch/uninstall.log" || fail "uninstall: $(cat "$scratch/uninstall.log")"
got=$(cd "$root" && find . -mindepth 1 ! -type d -o -type d -name zol2dump | LC_ALL=C sort)
[ "$got" = "./usr/share/doc/other/keep" ] || fail "after the uninstall: $got"
# Each file in the manifest's order, then the directory and the count.
expected_log=$(while IFS= read -r f || [ -n "$f" ]; do echo "-- Removed $root$f"; done <"$scratch/manifest.kept"
    echo "-- Removed $root/usr/share/doc/zol2dump"
    echo "-- Removed 11 of the 11 files $scratch/manifest lists")
[ "$(cat "$scratch/uninstall.log")" = "$expected_log" ] || fail "the uninstall said:
$(cat "$scratch/uninstall.log")
expected:
$expected_log"
[ ! -e "$scratch/manifest" ] || fail "the uninstall left its manifest"
uninstall "$scratch/manifest" >"$scratch/again.log" && fail "a second uninstall succeeded"
[ "$(error_text "$scratch/again.log")" = "$scratch/manifest not found: nothing was installed from this build" ] ||
    fail "a second uninstall said: $(cat "$scratch/again.log")"

# 3. The Debian package holds the same files, for the right architecture.
(cd "$build" && cpack -G DEB -B "$scratch/pack" >"$scratch/cpack.log") || {
    cat "$scratch/cpack.log"
    fail "cpack failed"
}
deb=$(find "$scratch/pack" -maxdepth 1 -name '*.deb')
if [ "$(echo "$deb" | wc -w)" != 1 ]; then
    fail "expected one package, found: $deb"
else
    [ "$(basename "$deb")" = "zol2dump_$(dpkg-deb -f "$deb" Version)_${deb_arch}.deb" ] ||
        fail "package file name $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package Architecture)" = "Package: zol2dump
Architecture: $deb_arch" ] || fail "control fields: $(dpkg-deb -f "$deb" Package Architecture)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$changelog_version" ] ||
        fail "changelog is at version '$changelog_version', the package at $(dpkg-deb -f "$deb" Version)"
    dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<]+ <[^@ ]+@[^@ ]+\.[a-z]+>$' ||
        fail "maintainer field: $(dpkg-deb -f "$deb" Maintainer)"
    dpkg-deb -f "$deb" Homepage | grep -Eq '^https?://[^ ]+$' || fail "homepage field: $(dpkg-deb -f "$deb" Homepage)"
    # Depends as the target knows them: its own packages, never a build
    # machine's cross packages or an architecture qualifier.
    depends=$(dpkg-deb -f "$deb" Depends)
    case ", $depends," in *", libc6 (>= "*) ;; *) fail "Depends lacks a versioned libc6: '$depends'" ;; esac
    tr ',' '\n' <<<"$depends" | sed 's/^ //' | while read -r dep; do
        grep -Eq '^[a-z0-9][a-z0-9+.-]+( \((>=|=) [0-9][^)]*\))?$' <<<"$dep" && [ "${dep%%-cross*}" = "$dep" ] ||
            echo "$dep"
    done >"$scratch/bad_depends"
    [ ! -s "$scratch/bad_depends" ] || fail "Depends entries the target cannot have: $(cat "$scratch/bad_depends")"
    # The programs carry their C++ runtime (cmake/Runtime.cmake), except in
    # sanitizer builds, whose runtimes are shared libraries.
    if [ "${ZOL2_RUNTIME_LINKED_IN:-0}" = 1 ]; then
        case "$depends" in *libstdc++* | *libgcc*) fail "Depends names the C++ runtime: '$depends'" ;; esac
    fi
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
    [ "$got" = "$expected_files" ] || fail "packaged files differ:
$got
expected:
$expected_files"
    dpkg-deb -x "$deb" "$scratch/unpacked"
    check_programs "$scratch/unpacked" "package"
    # lintian, where installed: no error, no warning, and none of its
    # hardening tags (informational ones included) on either package.
    if [ -n "${ZOL2_LINTIAN:-}" ]; then
        "$ZOL2_LINTIAN" -I --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1 || true
        got=$(grep -E '^[EW]: |hardening' "$scratch/lintian.out" || true)
        [ -z "$got" ] || fail "lintian: $got"
    fi
fi

[ "$failures" = 0 ] || exit 1
echo "install, manual page and package checked"
