#!/bin/bash
# The guide job: the README's integrator section ("For integrators: from a
# clone to a signed device"), run as it stands on a clean copy of the
# committed tree in build/guide/src. Its host steps (the ```sh blocks) run in
# order in one shell, with stand-ins for the recipe's kernel and program
# images; its device step (the ```sh device block) then runs on the device
# sandbox, whose root is the image those steps installed, on a board the
# package is for. The check must pass with the signature checked; a package
# signed with another key must end the same step as the section says.
set -euo pipefail
. "$(dirname "$0")/build-common.sh"

out=$UPDATE_BUILD_ROOT/guide
src=$out/src

fail() {
    echo "guide: $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$src"
git -C "$UPDATE_SRC" archive --format=tar HEAD | tar -x -C "$src"

# The section's blocks: KIND is "sh" for the host's, "sh device" for the
# device's. Everything from the section's heading to the next heading of its
# level or above.
blocks() {
    awk -v kind="$1" '
        /^### For integrators/ { inside = 1; next }
        inside && /^##? / { inside = 0 }
        !inside { next }
        /^```/ {
            if (fence) { fence = 0; next }
            if ($0 == "```" kind) { fence = 1 }
            next
        }
        fence { print }
    ' "$src/README.md"
}
host_steps=$(blocks sh)
device_step=$(blocks "sh device")
[ -n "$host_steps" ] || fail "no host steps in the README's integrator section"
[ -n "$device_step" ] || fail "no device step in the README's integrator section"

echo "== the host steps"
echo "$host_steps"
head -c 1048576 /dev/urandom > "$src/uImage"
head -c 3145728 /dev/urandom > "$src/program.img"
# Exported names the steps use would let a step pass that fails on its own.
(cd "$src" && env -u IMAGE -u PKGTOOL -u SYSROOT -u KERNEL -u PROGRAM \
    bash -euo pipefail -c "$host_steps"$'\n''printf "%s\n" "$IMAGE" > "'"$out"'/image"')
image=$(cat "$out/image")
exe=$image/usr/sbin/update
file -b "$exe" | grep -q 'ARM, EABI5' || fail "$exe is not an armhf program"
usage=$(qemu-arm-static -L / "$exe" -help) || fail "$exe -help failed"
[ "$(echo "$usage" | head -n1)" = "Update v2.01" ] || fail "$exe -help printed no usage"
[ -f "$image/.pub_key" ] || fail "the image holds no /.pub_key"
[ -f "$src/Program.bin" ] || fail "the steps made no Program.bin"

echo "== the device step on the device sandbox"
update_configure_host >/dev/null
update_build "$HOST_DIR" devsim devsim-standin >/dev/null
devsim=$HOST_DIR/tools/devsim/devsim

# device SANDBOX PACKAGE: a device of the board the package is for, an older
# version installed, the image's files and the package on its USB stick; runs
# the device step there and leaves its status in $status, console in $console.
device() {
    local sandbox=$1 package=$2
    rm -rf "$sandbox"
    "$devsim" --dir "$sandbox" --setup-only -- /bin/true
    cp -a "$image/." "$sandbox/root/"
    install -D -m 0644 "$package" "$sandbox/root/mnt/usb/Program.bin"
    printf 'PUB:B0131P02\nNEW:B0131P02\nINN:KQLTV700R015B02\n' > "$sandbox/root/program/.version"
    printf 'X5-BOARD-A\n' > "$sandbox/proc/board_type"
    sh "$UPDATE_SRC/tools/devsim/device-lib.sh" "$sandbox/root"
    status=0
    console=$("$devsim" --dir "$sandbox" --arm-binfmt --timeout 300 -- /bin/sh -c "$device_step") ||
        status=$?
    echo "$console"
    echo "(exit status $status)"
}

device "$out/device" "$src/Program.bin"
[ "$status" -eq 0 ] || fail "the check of the signed package exited with $status"
grep -q 'Count sha256 over!' "$out/device/root/var/log/update.log" ||
    fail "the check passed without checking the signature"
[ "$(head -n1 "$out/device/result")" = "exit 0" ] || fail "the check did not end with exit 0 (a reboot?)"

echo "== the device step, a package signed with another key"
"$src/build/pkgtool/tools/pkgtool/pkgtool" keygen --private "$out/other.pem" \
    --public "$out/other_pub" --bits 2048
"$src/build/pkgtool/tools/pkgtool/pkgtool" create --output "$out/Other.bin" \
    --inner KQLTV700R015B05 --pub B0131P05 --compat X5-BOARD-A \
    --image 3="$src/uImage" --image 4="$src/program.img" --image 8="$exe" \
    --sign-key "$out/other.pem"
device "$out/device-other" "$out/Other.bin"
[ "$status" -eq 255 ] || fail "a package signed with another key exited with $status, not 255"
echo "$console" | grep -qx 'Decrypt sha256 data failed!' ||
    fail "a package signed with another key did not say \"Decrypt sha256 data failed!\""
echo "guide: ok"
