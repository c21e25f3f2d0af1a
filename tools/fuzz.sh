#!/bin/bash
# The libFuzzer harnesses of fuzz/ (clang, ASan and UBSan), built in
# build/fuzz.
#   tools/fuzz.sh                 CI: every harness for 30 s, all at once, from
#                                 the checked-in seeds only; fails on any fault
#   tools/fuzz.sh NAME [SECONDS]  one harness (NAME,NAME... or "all") for SECONDS (default
#                                 600), keeping what it finds in
#                                 build/fuzz-corpus/NAME for the next run;
#                                 UPDATE_FUZZ_PARALLEL=N runs N at a time (1)
# Faults are written to build/fuzz-crashes/NAME/ (ci/NAME/ for the CI run)
# with the input that caused them; rerun one with build/fuzz/fuzz/NAME_fuzz
# FILE. Logs are in build/fuzz-logs the same way.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/build-common.sh"

FUZZ_DIR=$UPDATE_BUILD_ROOT/fuzz
SEEDS=$UPDATE_SRC/fuzz/corpus

build() {
    update_configure fuzz "$FUZZ_DIR" >/dev/null &&
        update_build "$FUZZ_DIR"
}

harnesses() {
    # The one line of fuzz/CMakeLists.txt that lists them.
    sed -n 's/^set(UPDATE_FUZZ_HARNESSES \(.*\))$/\1/p' "$UPDATE_SRC/fuzz/CMakeLists.txt" |
        tr ' ' '\n' | sed '/^$/d'
}

# run NAME SECONDS CORPUS [KIND]: one harness; its output in
# build/fuzz-logs/[KIND/]NAME.log, its faults in build/fuzz-crashes/[KIND/]NAME.
run() {
    local name=$1 seconds=$2 corpus=$3 kind=${4:+$4/}
    local crashes=$UPDATE_BUILD_ROOT/fuzz-crashes/$kind$name
    local log=$UPDATE_BUILD_ROOT/fuzz-logs/$kind$name.log
    mkdir -p "$crashes" "$(dirname "$log")" "$corpus"
    local dict=()
    if [ -f "$UPDATE_SRC/fuzz/$name.dict" ]; then
        dict=(-dict="$UPDATE_SRC/fuzz/$name.dict")
    fi
    # New entries go to the first directory only; the seeds are read too.
    "$FUZZ_DIR/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}" \
        "$corpus" "$SEEDS/$name" >"$log" 2>&1
    local rc=$?
    local stats
    stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    if [ $rc -eq 0 ]; then
        echo "fuzz: $name ok: ${stats:-no stats}"
    else
        echo "fuzz: $name FAILED (status $rc); see $log and $crashes"
        grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$log" | head -5
    fi
    return $rc
}

build || exit 1
mapfile -t all < <(harnesses)

if [ $# -eq 0 ]; then
    # CI: a clean corpus from the seeds, every harness at once.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    pids=()
    for name in "${all[@]}"; do
        run "$name" 30 "$scratch/$name" ci &
        pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do
        wait "$pid" || failed=1
    done
    exit $failed
fi

seconds=${2:-600}
if [ "$1" = all ]; then
    names=("${all[@]}")
else
    IFS=, read -r -a names <<<"$1"
    for name in "${names[@]}"; do
        if ! printf '%s\n' "${all[@]}" | grep -qx "$name"; then
            echo "fuzz: no harness $name (harnesses: ${all[*]})" >&2
            exit 2
        fi
    done
fi
parallel=${UPDATE_FUZZ_PARALLEL:-1}
failed=0
running=0
for n in "${names[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run "$n" "$seconds" "$UPDATE_BUILD_ROOT/fuzz-corpus/$n" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
