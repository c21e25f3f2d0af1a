#!/bin/bash
# Everything CI checks, in one command:
#   1. host    build/host: plain build and the whole suite (VM tier included)
#   2. armhf   build/armhf: cross build, its tests under qemu-arm-static
#   3. arm-vm  build/armhf: its tests on the armhf guest of the VM tier
#              (Debian's armmp kernel on qemu-system-arm, label vm_arm)
#   4. tsan    build/tsan: the threaded tests under ThreadSanitizer
#   5. asan    build/asan: the suite under AddressSanitizer + UBSan
#   6. fuzz    build/fuzz: every libFuzzer harness for 30 s, all at once, from
#              the checked-in seeds (tools/fuzz.sh)
#   7. deb     build/deb: the Debian packages from a clean copy of the
#              committed tree, lintian, and their programs run
#   8. builds  what a recipe drives: option checks, the device and
#              clang-armhf presets, the clang tree (tools/build-options.sh)
#   9. guide   the README's integrator steps, run out of the README
#              (tools/guide.sh)
# Jobs run one after the other, each with every core (builds are CPU bound);
# a failed job does not stop the later ones, and the exit status is 1 if any
# failed. Each job's output is kept in build/logs/JOB.log; the last line
# adds up the tests of all jobs. Give job names to run only those:
#   tools/run-all-tests.sh host armhf
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/build-common.sh"

jobs=("$@")
if [ ${#jobs[@]} -eq 0 ]; then
    jobs=(host armhf arm-vm tsan asan fuzz deb builds guide)
fi

run_job() {
    case $1 in
        host)
            update_configure_host && update_build "$HOST_DIR" && update_ctest "$HOST_DIR" ;;
        armhf) "$here/cross-build.sh" --test ;;
        arm-vm) "$here/cross-build.sh" --vm ;;
        asan) "$here/sanitize.sh" address ;;
        tsan) "$here/sanitize.sh" thread ;;
        fuzz) "$here/fuzz.sh" ;;
        deb) "$here/build-debs.sh" ;;
        builds) "$here/build-options.sh" ;;
        guide) "$here/guide.sh" ;;
        *) echo "run-all-tests: unknown job $1 (host, armhf, arm-vm, asan, tsan, fuzz, deb, builds, guide)" >&2; return 2 ;;
    esac
}

# Everything any job or test needs, before the first test starts: no test
# installs anything (the VM tier's packages included).
if [ "${UPDATE_NO_INSTALL:-0}" != 1 ]; then
    sh "$here/install-deps.sh" && sh "$here/install-armhf-deps.sh" &&
        sh "$here/devsim/vm/install-deps.sh" || exit 1
fi
# The jobs find everything installed now.
export UPDATE_NO_INSTALL=1

# Test counts of one job from CTest's closing lines; a skipped test counts
# as skipped only, although CTest counts it as passed.
count_tests() {
    local log=$1 total failed skipped
    total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
    failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of [0-9]*$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
    skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
    echo "$((total - failed - skipped)) $failed $skipped"
}

logs=$UPDATE_BUILD_ROOT/logs
mkdir -p "$logs"
summary=""
failed_jobs=0
passed=0 failed=0 skipped=0
for job in "${jobs[@]}"; do
    echo "=== run-all-tests: $job"
    start=$SECONDS
    run_job "$job" 2>&1 | tee "$logs/$job.log"
    if [ "${PIPESTATUS[0]}" -eq 0 ]; then
        result=ok
    else
        result=FAILED
        failed_jobs=1
    fi
    read -r p f s < <(count_tests "$logs/$job.log")
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    summary="$summary $job=$result($((SECONDS - start))s)"
    echo "=== run-all-tests: $job $result ($p passed, $f failed, $s skipped)"
done
echo "run-all-tests:$summary"
echo "all: $passed passed, $failed failed, $skipped skipped"
exit $failed_jobs
