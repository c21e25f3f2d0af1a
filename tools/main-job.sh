#!/bin/bash
# The main job: builds the updater and runs it for real on the simulated
# device. A signed package is made with the package tool, put on the device's
# USB stick, and the updater fetches and verifies it there:
#   update -local /mnt/usb all -check
# Run as root on Debian 12 (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
work=$UPDATE_BUILD_ROOT/main-job

update_install_deps
update_configure_opt >/dev/null
update_build "$build" update devsim devsim-standin pkgtool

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
mkdir -p "$root/mnt/usb" "$root/program" "$root/usr/sbin"
cp "$update" "$root/usr/sbin/update"
cp "$work/Program.bin" "$root/mnt/usb/Program.bin"
cp "$work/pub_key" "$root/.pub_key"
printf 'PUB:B0131P02\nNEW:B0131P02\nINN:KQLTV700R015B02\n' > "$root/program/.version"
printf 'X5-BOARD-A\n' > "$sandbox/proc/board_type"
"$here/tools/devsim/device-lib.sh" "$root"

echo "== update -local /mnt/usb all -check"
status=0
"$devsim" --dir "$sandbox" --timeout 300 -- /usr/sbin/update -local /mnt/usb all -check || status=$?
echo "== exit status $status ($(head -n1 "$sandbox/result"))"
echo "== /var/log/update.log"
cat "$root/var/log/update.log"
echo "== /tmp/update_rate.log: $(cat "$root/tmp/update_rate.log" 2>/dev/null || echo missing)"
exit "$status"
