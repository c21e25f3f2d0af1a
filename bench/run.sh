#!/bin/sh
# Builds and runs the package benchmark in one go: CRC against zlib, digest
# against sha256sum on a 256 MiB package, and the peak memory of check-only
# runs of a 1 MiB and the 256 MiB package on the simulated device.
# Run as root (the device sandbox needs namespaces).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATE_BUILD_ROOT:-$here/build}/host
data=${BENCH_DIR:-${UPDATE_BUILD_ROOT:-$here/build}/bench-data}

"$here/tools/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target package_bench update devsim devsim-standin
export DEVSIM="$build/tools/devsim/devsim" UPDATE="$build/src/entry/update"
"$build/bench/package_bench" --dir "$data" --peak-cmd "$here/bench/check-peak.sh {}" "$@"
