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
# The fixed pauses of the run (service stop, tool copy and the other sleeps of
# the workers; the supervision ticks of the main threads, which wait beside
# the work) are logged by a preloaded library and shown apart from the work,
# never counted as work. The private memory of all the run's processes
# together (Private_Clean + Private_Dirty of their smaps_rollup) is sampled
# every 10 ms; the package copy in /tmp, RAM on the device, is stated beside.
# Figures are medians of the rounds with their min and max.
# Run as root (the device sandbox needs namespaces).
set -euo pipefail
. "$(dirname "$0")/../tools/build-common.sh"
here=$UPDATE_SRC
build=$OPT_DIR
data=${BENCH_DIR:-$UPDATE_BUILD_ROOT/bench-data}/install
rounds=${ROUNDS:-3}

update_install_deps
update_configure_opt >/dev/null
update_build "$build" update devsim devsim-standin pkgtool mtd_preload pause_log >/dev/null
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
install -D -m 0644 "$build/bench/pause_log.so" "$r/test/pause_log.so"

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

# The whole run under the pause log, with its private memory sampled: the sum
# over the sandbox's processes less what they held before the run (process
# 1, this shell and its awk).
private_sum='awk "/^Private_(Clean|Dirty):/ { s += \$2 } END { print s + 0 }" /proc/[0-9]*/smaps_rollup 2>/dev/null'
whole_run() {
    rm -f "$r/var/pauses.log"
    "$devsim" --dir "$dev" --env "LD_PRELOAD=/test/mtd_preload.so /test/pause_log.so" \
        --env UPDATE_PAUSE_LOG=/var/pauses.log --timeout 900 -- /bin/sh -c "
        base=\$($private_sum)
        /bin/busybox time -v -o /var/time.txt \
            /usr/sbin/update -local /mnt/usb all -wait > /var/whole.log 2>&1 &
        t=\$!
        max=0
        while kill -0 \$t 2>/dev/null; do
            kib=\$(( \$($private_sum) - base ))
            [ \$kib -le \$max ] || max=\$kib
            sleep 0.01
        done
        echo \$max > /var/private.txt
        wait \$t"
    cp "$r/var/whole.log" "$data/whole.log"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk -v f="${1:-%.2f}" 'NR == 1 { lo = $1 } { hi = $1 } END { printf f "-" f, lo, hi }'; }
whole=() copy=() check=() writes=() worker_pauses=() ticks=() private=() cpu=()
for i in $(seq "$rounds"); do
    fresh_flash
    t=$(now); whole_run
    whole+=("$(elapsed "$t" "$(now)")")
    grep -q '^update all success!$' "$data/whole.log" || { cat "$data/whole.log"; exit 1; }
    # A pause on a process's main thread is a supervision tick (or the
    # pause of a single-threaded step); one on another thread, the worker's.
    worker_pauses+=("$(awk '$1 != $2 { s += $3 } END { printf "%.3f", s }' "$r/var/pauses.log")")
    ticks+=("$(awk '$1 == $2 { s += $3 } END { printf "%.3f", s }' "$r/var/pauses.log")")
    private+=("$(cat "$r/var/private.txt")")
    # Processor time of the run and every process it waited for: work, by
    # construction never a pause.
    cpu+=("$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.3f", s }' "$r/var/time.txt")")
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

fig() { printf '%s\n' "$@" | median; }
rng() { printf '%s\n' "$@" | range; }
rngk() { printf '%s\n' "$@" | range %d; }
w=$(fig "${whole[@]}") c=$(fig "${copy[@]}") k=$(fig "${check[@]}") x=$(fig "${writes[@]}")
p=$(fig "${worker_pauses[@]}") tk=$(fig "${ticks[@]}") u=$(fig "${cpu[@]}")
sum=$(echo "$c + 2 * $k + $x" | bc)
printf 'install run of a 64 MiB package (medians of %s rounds, seconds; min-max; load average %s)\n' \
    "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  whole run            %8.2f   (%s)\n' "$w" "$(rng "${whole[@]}")"
printf '  pauses of the workers%8.2f   (%s; service stop, tool copy and the other fixed sleeps of both stages)\n' "$p" "$(rng "${worker_pauses[@]}")"
printf '  supervision ticks    %8.2f   (%s; main threads waiting beside the work, not added)\n' "$tk" "$(rng "${ticks[@]}")"
printf '  whole run less pauses%8.2f\n' "$(echo "$w - $p" | bc)"
printf '  processor time       %8.2f   (%s; all processes of the run: the work itself)\n' "$u" "$(rng "${cpu[@]}")"
printf '  rest                 %8.2f   (whole less pauses and processor time: tick slack, waits on process starts and I/O)\n' \
    "$(echo "$w - $p - $u" | bc)"
printf '  work, each part alone:\n'
printf '    copy to /tmp       %8.2f   (%s)\n' "$c" "$(rng "${copy[@]}")"
printf '    one check-only run %8.2f   (%s; CRC and signature with the start of a run; the run checks twice)\n' "$k" "$(rng "${check[@]}")"
printf '    writes             %8.2f   (%s)\n' "$x" "$(rng "${writes[@]}")"
printf '    sum of parts       %8.2f   (copy + 2 checks + writes)\n' "$sum"
printf '  private memory of the run'"'"'s processes: median %s KiB (%s over the rounds), beside the package copy in /tmp: %s KiB of RAM\n' \
    "$(fig "${private[@]}")" "$(rngk "${private[@]}")" "$(( $(stat -c %s "$data/in/Program.bin") / 1024 ))"
