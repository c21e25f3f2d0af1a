#!/bin/bash
# Wall time of a whole installing run of a 64 MiB signed package on the
# simulated NAND board (`update -local /mnt/usb all -wait`: first stage,
# hand-over to the package's updater, second stage writing kernel and
# program), beside the sum of its parts, each measured alone on the same
# device: the copy of the package to /tmp (the hand-over's fetch), one check
# of the package (a check-only run: CRC and signature), and the writes (the
# erase and nandwrite commands of the run, replayed). The whole run checks
# the package twice, once before the hand-over and once in the second stage:
# the sum counts the check twice, and one check is what the first costs.
# Run as root (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/../tools/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
data=${BENCH_DIR:-$UPDATE_BUILD_ROOT/bench-data}/install
rounds=${ROUNDS:-3}

update_install_deps
update_configure_opt >/dev/null
update_build "$build" update devsim devsim-standin pkgtool mtd_preload >/dev/null
devsim=$build/tools/devsim/devsim
updater=$build/src/entry/update
pkgtool=$build/tools/pkgtool/pkgtool

rm -rf "$data"
mkdir -p "$data/in"
cd "$data/in"
head -c $((8 << 20)) /dev/urandom > kernel
head -c $((56 << 20)) /dev/urandom > program
"$pkgtool" keygen --private sign.pem --public pub_key --bits 2048 >/dev/null
"$pkgtool" create --output Program.bin --inner KQLTV700R015B05 --pub B0131P05 \
    --compat X5-BOARD-A --image 3=kernel --image 4=program --image "8=$updater" \
    --sign-key sign.pem >/dev/null

dev=$data/dev
"$devsim" --dir "$dev" --setup-only
r=$dev/root
install -D -m 0755 "$updater" "$r/usr/sbin/update"
install -D -m 0644 pub_key "$r/.pub_key"
install -D -m 0644 Program.bin "$r/mnt/usb/Program.bin"
sh "$here/tools/devsim/nand-board.sh" "$dev" "$build"

run() {
    "$devsim" --dir "$dev" --env LD_PRELOAD=/test/mtd_preload.so --timeout 900 -- "$@"
}
now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
fresh_flash() {
    head -c $((10 << 20)) /dev/zero > "$r/dev/mtd4"
    head -c $((64 << 20)) /dev/zero > "$r/dev/mtd5"
    rm -f "$r/var/runtime/log/update_record.log"
}

best() { sort -n | head -1; }
whole=() copy=() check=() writes=()
for i in $(seq "$rounds"); do
    fresh_flash
    t=$(now); run /usr/sbin/update -local /mnt/usb all -wait > "$data/whole.log" 2>&1
    whole+=("$(elapsed "$t" "$(now)")")
    grep -q '^update all success!$' "$data/whole.log" || { cat "$data/whole.log"; exit 1; }
    cmp -n $((8 << 20)) "$r/dev/mtd4" kernel

    t=$(now); run /bin/sh -c 'cp -f /mnt/usb/Program.bin /tmp/Program.bin'
    copy+=("$(elapsed "$t" "$(now)")")

    t=$(now); run /usr/sbin/update -local /tmp all -check > "$data/check.log" 2>&1
    check+=("$(elapsed "$t" "$(now)")")

    # The run's own write commands, on the copy it wrote from.
    grep -E '^(/tmp/busybox flash_eraseall|/usr/sbin/nandwrite) ' "$data/whole.log" \
        > "$r/tmp/writes.sh"
    cp "$updater" "$r/tmp/busybox"
    run /bin/sh -c 'cp -f /mnt/usb/Program.bin /tmp/Program.bin'
    t=$(now); run /bin/sh /tmp/writes.sh > /dev/null
    writes+=("$(elapsed "$t" "$(now)")")
    rm -f "$r/tmp/Program.bin" "$r/tmp/busybox"
done

w=$(printf '%s\n' "${whole[@]}" | best)
c=$(printf '%s\n' "${copy[@]}" | best)
k=$(printf '%s\n' "${check[@]}" | best)
x=$(printf '%s\n' "${writes[@]}" | best)
sum=$(echo "$c + 2 * $k + $x" | bc)
printf 'install run of a 64 MiB package (best of %s, seconds)\n' "$rounds"
printf '  whole run            %8.2f\n' "$w"
printf '  copy to /tmp         %8.2f\n' "$c"
printf '  one check-only run   %8.2f   (CRC and signature with the start of a run; the run checks twice)\n' "$k"
printf '  writes               %8.2f\n' "$x"
printf '  sum of parts         %8.2f   (copy + 2 checks + writes)\n' "$sum"
printf '  first check share    %7.1f%%   of the whole run\n' "$(echo "100 * $k / $w" | bc -l)"
