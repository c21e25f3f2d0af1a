#!/bin/bash
# Builds and runs the benchmarks in one go: CRC against zlib, digest against
# sha256sum on a 256 MiB package, and the peak memory of check-only runs of a
# 1 MiB and the 256 MiB package on the simulated device; then, inside the
# device sandbox, the AES block cost against Mbed TLS, the decryption stage
# on a 64 MiB program against one tool process, and that process against its
# AES work alone; and the HTTP download of a 64 MiB file over the sandbox's
# loopback against the curl tool.
# Run as root (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/../tools/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
data=${BENCH_DIR:-$UPDATE_BUILD_ROOT/bench-data}

update_install_deps
update_configure_opt >/dev/null
update_build "$build" package_bench decrypt_bench http_bench update devsim devsim-standin
export DEVSIM="$build/tools/devsim/devsim" UPDATE="$build/src/entry/update"
"$build/bench/package_bench" --dir "$data" --peak-cmd "$here/bench/check-peak.sh {}" "$@"
mkdir -p "$data"
"$DEVSIM" --scratch "$data" --bind "$build" --bind "$here" --keep-cwd --timeout 900 -- \
    "$build/bench/decrypt_bench" --tool "$UPDATE"
"$here/bench/http-bench.sh" "$build" "$data/http"
