#!/bin/bash
# Builds a fixture store from its description with this build's zol2store and
# checks that the file is byte for byte the committed one: the store format
# has a single byte order whatever machine writes it.
#
# usage: build_fixture.sh ZOL2STORE DESCRIPTION STORE
#   ZOL2_EMULATOR (environment) runs target programs, words split on blanks
set -euo pipefail

zol2store=$1 description=$2 store=$3
read -r -a emulator <<<"${ZOL2_EMULATOR:-}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"${emulator[@]}" "$zol2store" build "$description" "$scratch/built"
if ! cmp "$store" "$scratch/built"; then
    echo "zol2store wrote a store different from $store:"
    diff <(od -An -tx1 -v -w16 "$store") <(od -An -tx1 -v -w16 "$scratch/built") | head -20
    exit 1
fi
