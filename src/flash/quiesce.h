// Keeping the running system off the partitions a step writes: the jffs2
// garbage collectors stopped, the runtime file system remounted read-only.
#pragma once

// Counts the "mtd" lines of /proc/mtd and runs "killall -9 jffs2_gcd_mtd<k>"
// for each, reporting every command; statuses are ignored. An unreadable
// /proc/mtd is reported and kills nothing.
void StopGarbageCollectors();

// Remounts /var/runtime read-only with the file system the kernel command
// line names (nothing on a squashfs root whose runtime is on UBI, or without
// a squashfs root); the command's status is ignored.
void RemountRuntimeReadOnly();
