#!/bin/sh
# The simulated NAND board an installing run writes to, in a sandbox made by
# `devsim --setup-only`: the board type, the installed version, /proc/mtd,
# zeroed kernel and program partitions (/dev/mtd4, /dev/mtd5), the device's
# libraries and the shim that answers the flash tools' MTD requests from the
# partition files (runs preload /test/mtd_preload.so).
#   nand-board.sh SANDBOX BUILD_DIR
set -eu
sandbox=$1
build=$2
root=$sandbox/root
install -D -m 0644 "$build/tests/support/mtd_preload.so" "$root/test/mtd_preload.so"
mkdir -p "$root/program"
printf 'PUB:B0131P02\nNEW:B0131P02\nINN:KQLTV700R015B02\n' > "$root/program/.version"
printf 'X5-BOARD-A\n' > "$sandbox/proc/board_type"
printf 'dev:    size   erasesize  name\nmtd0: 00a00000 00020000 "kernel"\n' > "$sandbox/proc/mtd"
head -c $((10 << 20)) /dev/zero > "$root/dev/mtd4"
head -c $((64 << 20)) /dev/zero > "$root/dev/mtd5"
sh "$(dirname "$0")/device-lib.sh" "$root"
