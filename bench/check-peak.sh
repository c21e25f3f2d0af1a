#!/bin/sh
# Peak memory of one check-only run of PACKAGE on the simulated device:
#   check-peak.sh PACKAGE [PUBLIC_KEY]   (DEVSIM and UPDATE name the built programs)
# With PUBLIC_KEY the device holds it as /.pub_key, so the run checks the
# signature too (and fails unless it verified). Prints "peak-kib N", the
# largest resident size of the updater and the commands it waited for, as
# measured by the device's own time applet, and "private-kib N", the most
# private memory the updater held in its samples.
set -eu
package=$1
key=${2:-}
work=$(mktemp -d "${BENCH_SCRATCH:-$(dirname "$package")}/peak.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

"$DEVSIM" --dir "$work" --setup-only -- /bin/true
mkdir -p "$root/mnt/usb" "$root/program" "$root/usr/sbin"
cp "$UPDATE" "$root/usr/sbin/update"
ln "$package" "$root/mnt/usb/Program.bin" 2>/dev/null || cp "$package" "$root/mnt/usb/Program.bin"
printf 'PUB:B0128\nNEW:B0128\nINN:BENCH\n' > "$root/program/.version"
printf 'BENCH\n' > "$work/proc/board_type"
[ -z "$key" ] || cp "$key" "$root/.pub_key"
"$(dirname "$0")/../tools/devsim/device-lib.sh" "$root"

# -force: the benchmark package carries no version the policy would rank.
# Beside the time applet's peak, the updater's private memory (what the
# device pays for it alone: Private_Clean + Private_Dirty of its
# smaps_rollup, shared library pages left out) is sampled every 10 ms.
"$DEVSIM" --dir "$work" --timeout 600 -- /bin/sh -c '
    /bin/busybox time -v -o /var/peak.txt \
        /usr/sbin/update -local /mnt/usb all -check -force > /var/console.txt 2>&1 &
    t=$!
    max=0
    while kill -0 $t 2>/dev/null; do
        set -- $(cat /proc/$t/task/$t/children 2>/dev/null)
        if [ $# -gt 0 ]; then
            kib=$(awk "/^Private_(Clean|Dirty):/ { s += \$2 } END { print s + 0 }" \
                /proc/$1/smaps_rollup 2>/dev/null)
            [ "${kib:-0}" -le "$max" ] || max=$kib
        fi
        sleep 0.01
    done
    echo "$max" > /var/private.txt
    wait $t' || {
    cat "$work/console.txt" "$root/var/console.txt" >&2 2>/dev/null || true
    exit 1
}
cp "$root/var/console.txt" "$work/console.txt"
if [ -n "$key" ] && ! grep -q 'Count sha256 over!' "$root/var/log/update.log"; then
    echo "check-peak: the signature check did not run" >&2
    cat "$work/console.txt" >&2
    exit 1
fi
kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$root/var/peak.txt")
echo "peak-kib $kib"
echo "private-kib $(cat "$root/var/private.txt")"
