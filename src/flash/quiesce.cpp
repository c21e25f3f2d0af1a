#include "flash/quiesce.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_file.h"

static constexpr const char* kLogModule = kModUpdate;

// The jffs2 garbage collectors would write the partitions being replaced.
void StopGarbageCollectors() {
    UniqueFile mtd(fopen(CurrentSystem().Path("/proc/mtd").c_str(), "re"));
    if (!mtd) {
        UPDATE_LogPrint("Failed to open %s\n", strerror(errno));
        return;
    }
    char line[512];
    int count = 0;
    while (fgets(line, sizeof line, mtd.get()) != nullptr) {
        if (strncmp(line, "mtd", 3) == 0) {
            ++count;
        }
    }
    for (int k = 0; k < count; ++k) {
        CommandBuf cmd;
        if (FormatCommand(cmd, sizeof cmd, "killall -9 jffs2_gcd_mtd%d", k) != 0) {
            continue;
        }
        UPDATE_LogPrint("kill cmd %s\n", cmd);
        (void)CurrentSystem().RunShell(cmd);
    }
}

void RemountRuntimeReadOnly() {
    UPDATE_LogPrint("remount config mtd as read-only\n");
    System& sys = CurrentSystem();
    const char* cmd = nullptr;
    if (sys.CmdlineHas("yaffs2")) {
        cmd = "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime";
    } else if (sys.CmdlineHas("jffs2")) {
        cmd = "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime";
    } else if (!sys.CmdlineHas("squashfs") || sys.RuntimeOnUbi()) {
        UPDATE_LogPrint("remount nothing\n");
    } else {
        cmd = "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime";
    }
    if (cmd != nullptr) {
        (void)sys.RunShell(cmd);
    }
}
