#!/bin/bash
# Everything CI checks, in one command:
#   1. host    build/host: plain build and the whole suite (VM tier included)
#   2. armhf   build/armhf: cross build, its tests under qemu-arm-static
#   3. asan    build/asan: the suite under AddressSanitizer + UBSan
#   4. tsan    build/tsan: the threaded tests under ThreadSanitizer
# Jobs run one after the other, each with every core (builds are CPU bound);
# a failed job does not stop the later ones, and the exit status is 1 if any
# failed. Give job names to run only those: tools/run-all-tests.sh host armhf
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/build-common.sh"

jobs=("$@")
if [ ${#jobs[@]} -eq 0 ]; then
    jobs=(host armhf asan tsan)
fi

run_job() {
    case $1 in
        host)
            update_configure_host && update_build "$HOST_DIR" && update_ctest "$HOST_DIR" ;;
        armhf) "$here/cross-build.sh" --test ;;
        asan) "$here/sanitize.sh" address ;;
        tsan) "$here/sanitize.sh" thread ;;
        *) echo "run-all-tests: unknown job $1 (host, armhf, asan, tsan)" >&2; return 2 ;;
    esac
}

if [ "${UPDATE_NO_INSTALL:-0}" != 1 ]; then
    sh "$here/install-deps.sh" && sh "$here/install-armhf-deps.sh" || exit 1
fi
# The jobs find everything installed now.
export UPDATE_NO_INSTALL=1

summary=""
failed=0
for job in "${jobs[@]}"; do
    echo "=== run-all-tests: $job"
    start=$SECONDS
    if run_job "$job"; then
        result=ok
    else
        result=FAILED
        failed=1
    fi
    summary="$summary $job=$result($((SECONDS - start))s)"
    echo "=== run-all-tests: $job $result"
done
echo "run-all-tests:$summary"
exit $failed
