#!/bin/sh
# CPU time of the progress tool while it follows a stalled HTTP download:
#   progress-idle.sh [SECONDS]   (DEVSIM and UPDATE name the built programs)
# A stand-in run on the simulated device takes the run lock, writes its start
# line and one download status (37 %), then stalls for SECONDS (default 300)
# and ends. update progress --json follows it on the device; prints its user
# and system CPU time over the whole stall, its JSON line count, and the CPU
# share.
set -eu
seconds=${1:-300}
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
root, seconds = sys.argv[1], float(sys.argv[2])
lock = open(root + "/tmp/update.lock", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
with open(root + "/var/log/update.log", "a") as log:
    log.write(time.strftime("%Y-%m-%d %H:%M:%S") +
              "[update.c 96]Start update process: /usr/sbin/update -mycloud http://x/ all \n")
with open(root + "/tmp/download_stat.log", "w") as f:
    f.write("Stat:0,DownladRate:37")
with open(root + "/tmp/update_rate.log", "w") as f:
    f.write("18")
time.sleep(seconds)
PY

# The tool's CPU ticks from its own /proc entry just before the run ends.
"$DEVSIM" --dir "$work" --timeout $((seconds + 60)) \
    --host "sleep 1; exec python3 '$work/stall.py' '$root' $seconds" -- /bin/sh -c "
    /usr/sbin/update progress --json > /var/progress.json & p=\$!
    sleep $((seconds - 1)); cat /proc/\$p/stat > /var/progress.stat; wait \$p; echo \$? > /var/progress.rc" \
    > "$work/console.txt" 2>&1 || { cat "$work/console.txt" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
awk -v t="$ticks" -v s="$seconds" '{u=$14/t; k=$15/t;
    printf "progress tool over a %d s stall: user %.2f s, system %.2f s, %.4f %% of one core\n",
           s, u, k, 100*(u+k)/s}' "$root/var/progress.stat"
echo "json lines: $(wc -l < "$root/var/progress.json"), exit status $(cat "$root/var/progress.rc")"
