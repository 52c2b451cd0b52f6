# Sourced by the seam check scripts: runs zol2seamcheck (or its shim build)
# on copies of the byte order fixture stores in DIR with the arguments every
# run uses (ARG... adds to them); its output goes to DIR/out.txt, its status is returned.
# With SEAM_FACTS set to a zol2dump program, each store also gets every fact
# the check takes (--keys, --versions, and --expect with a dump of it that
# program makes with the sound library).
# Usage: run_seamcheck DIR STORES "EMULATOR" PROGRAM [ARG...]
run_seamcheck() {
    local dir=$1 stores=$2 emulator=$3 program=$4 s
    local kv_facts=() view_facts=() rux4_facts=() rux5_facts=()
    shift 4
    cp "$stores"/kv.zol2 "$stores"/view.zol2 "$stores"/rux4.zol2 "$stores"/rux5.zol2 "$dir"/
    mkdir -p "$dir"/load
    if [ -n "${SEAM_FACTS:-}" ]; then
        for s in kv view rux4 rux5; do
            # shellcheck disable=SC2086
            (cd "$dir" && env -u ZOL2_SHIM_BREAK $emulator "$SEAM_FACTS" \
                $([ "${s#rux}" != "$s" ] && echo -t) -u "nonvolatile:$s.zol2" >"$s.list")
        done
        kv_facts=(--keys 6 --expect kv.list)
        view_facts=(--keys 4 --expect view.list)
        rux4_facts=(--keys 3 --versions 4 --expect rux4.list)
        rux5_facts=(--keys 1 --versions 2 --expect rux5.list)
    fi
    # Relative store names keep the output the same in every checkout.
    # shellcheck disable=SC2086
    (cd "$dir" && $emulator "$program" --scratch "nonvolatile:$dir/scratch" \
        --read-only nonvolatile:kv.zol2 --deleted 1 "${kv_facts[@]}" \
        --read-only nonvolatile:view.zol2 --deleted 1 --view 3 "${view_facts[@]}" \
        --read-only nonvolatile:rux4.zol2 "${rux4_facts[@]}" \
        --read-only nonvolatile:rux5.zol2 "${rux5_facts[@]}" \
        --kernel-load "$dir"/load "$@" >"$dir"/out.txt 2>"$dir"/err.txt)
}

# Writes to OUT the expected output: BASE, the sound library's whole report,
# with the line of each case that GOLDEN holds in place of BASE's line for
# that case. A line for a case BASE lacks, or one BASE already holds, is a
# stale golden: the status is then 1.
# Usage: expected_output BASE GOLDEN OUT
expected_output() {
    local base=$1 golden=$2 out=$3
    if [ "$golden" = "$base" ]; then
        cp "$base" "$out"
        return 0
    fi
    awk -v golden="$golden" '
        function case_of(line) { split(line, f, " "); sub(/:$/, "", f[2]); return f[2] }
        FILENAME == ARGV[1] { name = case_of($0); want[name] = $0; unused[name] = 1; next }
        {
            name = case_of($0)
            if (name in want) {
                if (want[name] == $0) { print golden ": the line of " name " is the sound one" > "/dev/stderr"; bad = 1 }
                print want[name]; delete unused[name]
            } else {
                print
            }
        }
        END {
            for (name in unused) { print golden ": no case " name " in the sound report" > "/dev/stderr"; bad = 1 }
            exit bad
        }' "$golden" "$base" >"$out"
}
