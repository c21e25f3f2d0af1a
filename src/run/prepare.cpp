#include "run/prepare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "common/run_status.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_file.h"

namespace {

// Command results are ignored: a missing service or tool is no reason to
// stop an update.
void Run(const char* cmd) { (void)CurrentSystem().RunShell(cmd); }

}  // namespace

void StopServices(UpdateRun& run) {
    run.ServicesStopped = 1;
    // The standard call on purpose: it blocks SIGINT and SIGQUIT in this
    // process while the stop commands run, like the runner does.
    (void)!system("mt boardagent set smart stop");
    (void)!system("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
    CurrentSystem().Sleep(3);
    (void)!system("killall postgres");
    CurrentSystem().Sleep(1);
}

int PrepareTools() {
    char line[kLoaderLineMax + 1] = {};
    if (!CurrentSystem().ReadPipeLine(kLoaderNamePipeline, line, sizeof line) ||
        line[0] == '\0') {
        return kFailed;
    }
    // The last character is the line end (or the 31st of a longer line).
    line[strlen(line) - 1] = '\0';
    if (line[0] == '\0') {
        // A bare line end names no loader: copying "/lib/" would bind nothing.
        return kFailed;
    }
    const std::string loader = ShellQuote(line);

    Run("mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1");
    Run("cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1");
    Run("cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1");
    Run("cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1");
    Run("rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1");
    Run("rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1");
    CommandBuf cmd;
    // Through the shell: the library names are wildcards.
    if (FormatCommand(cmd, sizeof cmd,
                      "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
                      "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
                      "cp /lib/%s /var/cmdtmp >> /var/log/update.log 2>&1",
                      loader.c_str()) == 0) {
        Run(cmd);
    }
    if (FormatCommand(cmd, sizeof cmd,
                      "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
                      "mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;"
                      "mount --bind /var/cmdtmp/%s /lib/%s",
                      loader.c_str(), loader.c_str()) == 0) {
        Run(cmd);
    }
    Run("mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1");
    Run("mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1");
    CurrentSystem().Sleep(1);
    return 0;
}

void CopyModelFiles() {
    Run("mkdir /var/fs_disk/model");
    CurrentSystem().SleepMicroseconds(1000);
    Run("cp /usr/bin/RatioB* /var/fs_disk/model/");
}
