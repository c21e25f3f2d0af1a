#!/bin/bash
# Sanitizer builds of the host tree, and their tests.
#   tools/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                               whole suite, in build/asan
#   tools/sanitize.sh thread    ThreadSanitizer, the tests labelled "threads"
#                               (worker, supervision, progress, decryption,
#                               whole runs), in build/tsan
# Any report fails the test: the first fault aborts the program (see
# cmake/Testing.cmake for the options given to the tests). The host tools come
# unsanitised from build/host: they are test equipment, not under test.
# Tests of the VM tier (label "vm") run in the plain host job only.
set -euo pipefail
. "$(dirname "$0")/build-common.sh"

case ${1:-} in
    address) preset=asan; select=(-LE '^vm$') ;;
    thread) preset=tsan; select=(-L '^threads$' -LE '^vm$') ;;
    *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
kind=$1
dir=$UPDATE_BUILD_ROOT/$preset

update_install_deps

update_configure_host
update_build "$HOST_DIR" host-tools

update_configure "$preset" "$dir" -DUPDATE_HOST_BUILD_DIR="$HOST_DIR"
update_build "$dir"

runner=()
if [ "$kind" = thread ]; then
    # ThreadSanitizer's shadow memory layout does not fit address spaces
    # randomised with more than 28 bits: run without randomisation there.
    bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
    if [ "$bits" -gt 28 ]; then
        runner=(setarch "$(uname -m)" -R)
    fi
    if [ -z "$(ctest --test-dir "$dir" -N "${select[@]}" | grep -E '^ *Test +#')" ]; then
        echo "sanitize: no tests labelled \"threads\" yet"
    fi
fi
"${runner[@]}" ctest --test-dir "$dir" -j "$UPDATE_TEST_JOBS" --output-on-failure \
    --timeout "$UPDATE_TEST_TIMEOUT" "${select[@]}"
