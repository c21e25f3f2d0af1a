#!/bin/bash
# The main job: builds the updater and runs a real update on the simulated
# device. A signed package (kernel, program and the package's own updater) is
# made with the package tool and put on the device's USB stick; the updater
# checks it, hands over to the updater it carries, which checks it again and
# writes the kernel and program partitions of the simulated NAND board:
#   update -local /mnt/usb all -wait
# (-wait keeps the device up after the success instead of rebooting it). The
# job then compares the partitions with the images.
# Run as root on Debian 12 (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
work=$UPDATE_BUILD_ROOT/main-job

update_install_deps
update_configure_opt >/dev/null
update_build "$build" update devsim devsim-standin pkgtool mtd_preload

pkgtool=$build/tools/pkgtool/pkgtool
devsim=$build/tools/devsim/devsim
update=$build/src/entry/update
sandbox=$work/sandbox
root=$sandbox/root

rm -rf "$work"
mkdir -p "$work/images"

echo "== signing key and package"
"$pkgtool" keygen --private "$work/sign.pem" --public "$work/pub_key" --bits 2048
head -c 2097152 /dev/urandom > "$work/images/uImage"
head -c 6291456 /dev/urandom > "$work/images/program.img"
"$pkgtool" create --output "$work/Program.bin" \
    --inner KQLTV700R015B05 --pub B0131P05 --compat X5-BOARD-A \
    --image 3="$work/images/uImage" --image 4="$work/images/program.img" \
    --image 8="$update" --sign-key "$work/sign.pem"
"$pkgtool" info "$work/Program.bin"

echo "== device"
"$devsim" --dir "$sandbox" --setup-only -- /bin/true
install -D -m 0755 "$update" "$root/usr/sbin/update"
install -D -m 0644 "$work/Program.bin" "$root/mnt/usb/Program.bin"
install -D -m 0644 "$work/pub_key" "$root/.pub_key"
"$here/tools/devsim/nand-board.sh" "$sandbox" "$build"

echo "== update -local /mnt/usb all -wait"
status=0
"$devsim" --dir "$sandbox" --env LD_PRELOAD=/test/mtd_preload.so --timeout 600 -- \
    /usr/sbin/update -local /mnt/usb all -wait || status=$?
echo "== exit status $status ($(head -n1 "$sandbox/result"))"
echo "== /var/runtime/log/update.log"
cat "$root/var/runtime/log/update.log" 2>/dev/null || cat "$root/var/log/update.log"
echo "== /var/runtime/log/update_record.log"
cat "$root/var/runtime/log/update_record.log" 2>/dev/null || echo "missing"
[ "$status" -eq 0 ] || exit "$status"

echo "== flash"
verdict=0
for part in "mtd4 uImage" "mtd5 program.img"; do
    set -- $part
    size=$(stat -c %s "$work/images/$2")
    rest=$(tail -c +$((size + 1)) "$root/dev/$1" | tr -d '\377' | wc -c)
    if cmp -n "$size" "$root/dev/$1" "$work/images/$2" && [ "$rest" -eq 0 ]; then
        echo "/dev/$1 holds $2 ($size bytes), the rest erased"
    else
        echo "/dev/$1 differs from $2" >&2
        verdict=1
    fi
done
exit "$verdict"
