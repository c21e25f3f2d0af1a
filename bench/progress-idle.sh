#!/bin/sh
# CPU time of the progress tool while it follows a stalled HTTP download:
#   progress-idle.sh [SECONDS [flow]]   (DEVSIM and UPDATE name the built programs)
# A stand-in run on the simulated device takes the run lock, writes its start
# line and one download status (37 %), then stalls for SECONDS (default 300)
# and ends. With "flow" it rewrites both status files a thousand times a
# second instead, as a flowing download does. update progress --json follows
# it on the device; prints its user and system CPU time over the whole run,
# its JSON line count, and the CPU share.
set -eu
seconds=${1:-300}
mode=${2:-stall}
work=$(mktemp -d "${BENCH_SCRATCH:-/var/tmp}/progress-idle.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

"$DEVSIM" --dir "$work" --setup-only -- /bin/true
mkdir -p "$root/usr/sbin" "$root/var/log"
cp "$UPDATE" "$root/usr/sbin/update"

# The stalled run, from outside the device root: a record lock as the
# updater takes it, its files as a download at 37 % leaves them.
cat > "$work/stall.py" <<PY
import fcntl, os, sys, time
root, seconds, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
lock = open(root + "/tmp/update.lock", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
with open(root + "/var/log/update.log", "a") as log:
    log.write(time.strftime("%Y-%m-%d %H:%M:%S") +
              "[update.c 96]Start update process: /usr/sbin/update -mycloud http://x/ all \n")
with open(root + "/tmp/download_stat.log", "w") as f:
    f.write("Stat:0,DownladRate:37")
with open(root + "/tmp/update_rate.log", "w") as f:
    f.write("18")
end = time.monotonic() + seconds
n = 0
while mode == "flow" and time.monotonic() < end:
    # The updater's progress call: both files rewritten, a percent in 1/1000.
    n += 1
    pct = min(99, n * 100 // int(seconds * 1000))
    with open(root + "/tmp/download_stat.log", "w") as f:
        f.write("Stat:0,DownladRate:%u" % pct)
    with open(root + "/tmp/update_rate.log", "w") as f:
        f.write("%u" % (pct // 2))
    time.sleep(0.001)
time.sleep(max(0.0, end - time.monotonic()))
PY

# The tool's CPU ticks from its own /proc entry just before the run ends.
"$DEVSIM" --dir "$work" --timeout $((seconds + 60)) \
    --host "sleep 1; exec python3 '$work/stall.py' '$root' $seconds $mode" -- /bin/sh -c "
    /usr/sbin/update progress --json > /var/progress.json & p=\$!
    sleep $((seconds - 1)); cat /proc/\$p/stat > /var/progress.stat; wait \$p; echo \$? > /var/progress.rc" \
    > "$work/console.txt" 2>&1 || { cat "$work/console.txt" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
awk -v t="$ticks" -v s="$seconds" '{u=$14/t; k=$15/t;
    printf "progress tool over %d s (%s): user %.2f s, system %.2f s, %.4f %% of one core\n",
           s, m, u, k, 100*(u+k)/s}' m="$mode" "$root/var/progress.stat"
echo "json lines: $(wc -l < "$root/var/progress.json"), exit status $(cat "$root/var/progress.rc")"
