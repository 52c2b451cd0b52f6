# Sourced by the seam check scripts: runs zol2seamcheck (or its shim build)
# on copies of the byte order fixture stores in DIR with the arguments every
# run uses (ARG... adds to them); its output goes to DIR/out.txt, its status is returned.
# Usage: run_seamcheck DIR STORES "EMULATOR" PROGRAM [ARG...]
run_seamcheck() {
    local dir=$1 stores=$2 emulator=$3 program=$4
    shift 4
    cp "$stores"/kv.zol2 "$stores"/view.zol2 "$stores"/rux4.zol2 "$stores"/rux5.zol2 "$dir"/
    mkdir -p "$dir"/load
    # Relative store names keep the output the same in every checkout.
    # shellcheck disable=SC2086
    (cd "$dir" && $emulator "$program" --scratch "nonvolatile:$dir/scratch" \
        --read-only nonvolatile:kv.zol2 --deleted 1 \
        --read-only nonvolatile:view.zol2 --deleted 1 --view 3 \
        --read-only nonvolatile:rux4.zol2 --read-only nonvolatile:rux5.zol2 \
        --kernel-load "$dir"/load "$@" >"$dir"/out.txt 2>"$dir"/err.txt)
}
