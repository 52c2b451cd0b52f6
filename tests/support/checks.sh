# Sourced by the test scripts: a scratch directory, removed at exit with
# every path the script adds to cleanup, and fail, which reports a failed
# check and lets the script go on counting them in failures.
scratch=$(mktemp -d)
cleanup=("$scratch")
trap 'rm -rf "${cleanup[@]}"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
