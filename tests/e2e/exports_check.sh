#!/bin/bash
# The tool's functions and globals must be in the executable's dynamic symbol
# table under their plain names: the system-manager framework looks the two
# callbacks up there, and a debugger the settings.
# Usage: exports_check.sh NM EXECUTABLE
set -u
nm_tool=$1
exe=$2
names=(
    app uri snapshot_uri uuid dump_size ascii_key ascii_value keys_only
    summary_only size_only view_only dump_tokens fetch_keys
    total_keys total_keys_size total_value_size deleted_keys max_key_size max_value_size
    sum_keys sum_keys_size sum_value_size
    head tail
    main parse_cmdline usage do_file2kernel corvcb_help corvcb_no_corv
    dump_zol dump_zol2 dump_merged_view dump_special_view open_by_uri
    add_key2fetch_list fetch_zol2keys print_bytes print_key hex_simd hex_simd_available
)
# Any defined kind: PowerPC keeps small globals in small-data sections (G, S).
defined=$("$nm_tool" -D --defined-only "$exe" | awk 'NF >= 3 { print $3 }') || {
    echo "cannot read the dynamic symbols of $exe"
    exit 1
}
missing=0
for n in "${names[@]}"; do
    if ! grep -qx -- "$n" <<<"$defined"; then
        echo "not exported: $n"
        missing=1
    fi
done
exit $missing
