#!/bin/bash
# What the read-back of a component write adds per MiB: readback_bench writes
# a 60 MiB image and reads it back with the updater's comparison, five rounds,
# on a plain file of this machine (page cache warm: the comparison's own
# cost) and in a VM of the tier on real kernel devices: a nandsim partition
# with two bad blocks (MTD reads through the driver and its ECC) and a
# loop-backed eMMC partition read after the page cache is dropped. The VM
# runs under software emulation: its figures are on the emulator's clock.
# Run as root (the VM tier).
set -euo pipefail
. "$(dirname "$0")/../tools/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
data=${BENCH_DIR:-$UPDATE_BUILD_ROOT/bench-data}/readback
mib=${MIB:-60}
rounds=${ROUNDS:-5}
# The guest kernel and boot image: the host tree's when its VM tier has run.
cache=$HOST_DIR/vm-cache
[ -d "$cache" ] || cache=$build/vm-cache

update_install_deps
update_configure_opt >/dev/null
update_build "$build" readback_bench >/dev/null
bench=$build/bench/readback_bench

rm -rf "$data"
mkdir -p "$data"
truncate -s $(((mib + 4) << 20)) "$data/partition.img"
echo "== plain file on this machine"
"$bench" --device "$data/partition.img" --dir "$data" --mib "$mib" --rounds "$rounds"
rm -f "$data/partition.img"

echo "== VM (TCG): nandsim partition with bad blocks, eMMC partition"
# Partition mtd1 is 512 erase blocks (64 MiB); chip blocks 20 and 100 lie in it.
"$here/tools/devsim/vm/run-in-vm" --cache "$cache" --mem 1024 --timeout 600 \
    --nand-chip 128 --nand 8,512 --nand-bad 20,100 --emmc 5:$((mib + 4))M -- \
    /bin/sh -c "'$bench' --device /dev/mtd1 --dir /tmp --mib $mib --rounds $rounds &&
                '$bench' --device /dev/mmcblk0p5 --dir /tmp --mib $mib --rounds $rounds --drop-caches"
