#!/bin/bash
# Builds and runs the benchmarks in one go: on a 256 MiB package the CRC forms
# against zlib's crc32 and the byte-wise table, the digest paths against
# sha256sum and openssl, all interleaved; the peak memory of check-only runs
# of signed packages of 1 MiB to 1 GiB with the key present on the simulated
# device; the same CRC and digest figures of the armhf build under
# qemu-arm-static on the device's core (cortex-a7) and on an Armv8 core with
# the SHA-2 and AES instructions (max), each beside Debian's armhf sha256sum
# and zlib under the same emulator (the device's instructions, on this
# machine's clock: a proxy for instruction counts, not the device's speed;
# --no-armhf skips it);
# the AES block cost against Mbed TLS's software tables, the device's peer: the
# armhf build under qemu-arm-static and the x86_64 build on an emulated CPU
# without the AES instructions (both proxies for instruction counts);
# then, inside the device sandbox, the AES block cost on this CPU, the decryption stage
# on a 64 MiB program against one tool process, and that process against its
# AES work alone; and the HTTP download of a 64 MiB file over the sandbox's
# loopback against the curl tool; last, a whole installing run with its pauses
# apart from its work (bench/install-run.sh).
# Run as root (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/../tools/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
data=${BENCH_DIR:-$UPDATE_BUILD_ROOT/bench-data}

armhf=1
args=()
for arg in "$@"; do
    case $arg in
        --no-armhf) armhf=0 ;;
        *) args+=("$arg") ;;
    esac
done

update_install_deps
update_configure_opt >/dev/null
update_build "$build" package_bench decrypt_bench http_bench update devsim devsim-standin pkgtool
if [ "$armhf" = 1 ]; then
    # A tree of its own, Release as the device ships.
    arm_build=$UPDATE_BUILD_ROOT/armhf-bench
    update_install_deps armhf
    update_configure_host >/dev/null
    update_configure armhf "$arm_build" -DUPDATE_HOST_BUILD_DIR="$HOST_DIR" >/dev/null
    update_build "$arm_build" package_bench decrypt_bench
fi
export DEVSIM="$build/tools/devsim/devsim" UPDATE="$build/src/entry/update"
echo "== x86_64 build ($(basename "$build"))"
"$build/bench/package_bench" --dir "$data" --pkgtool "$build/tools/pkgtool/pkgtool" \
    --peak-cmd "$here/bench/check-peak.sh {} {key}" ${args[@]+"${args[@]}"}
if [ "$armhf" = 1 ]; then
    # The peers under the same emulator: Debian's armhf sha256sum, unpacked
    # from its package into the bench tree (it cannot be installed beside the
    # host's), and the armhf zlib the benchmark links.
    peer=$UPDATE_BUILD_ROOT/armhf-peer
    if [ ! -x "$peer/usr/bin/sha256sum" ]; then
        rm -rf "$peer" && mkdir -p "$peer/deb"
        (cd "$peer/deb" && apt-get -o APT::Sandbox::User=root download coreutils:armhf >/dev/null)
        dpkg -x "$peer"/deb/coreutils_*_armhf.deb "$peer"
    fi
    # cortex-a7: the device's core, no SHA-2 or AES instructions, so the
    # portable paths run; max: an Armv8 core with them.
    for cpu in cortex-a7 max; do
        emu="qemu-arm-static -L / -cpu $cpu"
        echo "== armhf build under $emu"
        $emu "$arm_build/bench/package_bench" --dir "$data/armhf" --mib 64 --rounds 5 \
            --no-programs --sum-cmd "$emu $peer/usr/bin/sha256sum"
        echo "== armhf build under $emu: AES block cost"
        $emu "$arm_build/bench/decrypt_bench" --blocks-only --blocks 200000 --rounds 5
    done
fi
echo "== x86_64 build under qemu-x86_64-static -cpu max,-aes: AES block cost"
qemu-x86_64-static -cpu max,-aes "$build/bench/decrypt_bench" --blocks-only --blocks 200000 --rounds 5
mkdir -p "$data"
# /tmp a RAM file system, as the device's is: an update decrypts its package
# there, and the tool maps such a file where it copies others in chunks.
"$DEVSIM" --scratch "$data" --tmpfs /tmp --bind "$build" --bind "$here" --keep-cwd --timeout 900 -- \
    "$build/bench/decrypt_bench" --tool "$UPDATE"
"$here/bench/http-bench.sh" "$build" "$data/http"
# A whole installing run on the simulated NAND board, its fixed pauses apart
# from its work, and its private memory.
"$here/bench/install-run.sh"
