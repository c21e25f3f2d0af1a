#include "run/prepare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/runner.h"
#include "common/text.h"
#include "common/unique_file.h"

static constexpr const char* kLogModule = kModUpdate;

int ServicesStopped = 0;

namespace {

// Command results are ignored: a missing service or tool is no reason to
// stop an update.
void Run(const char* cmd) { (void)RunShellCommand(cmd); }

}  // namespace

void StopServices() {
    ServicesStopped = 1;
    // The standard call on purpose: it blocks SIGINT and SIGQUIT in this
    // process while the stop commands run, like the runner does.
    (void)!system("mt boardagent set smart stop");
    (void)!system("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
    sleep(3);
    (void)!system("killall postgres");
    sleep(1);
}

int PrepareTools() { return PrepareToolsWith(kLoaderNamePipeline, Run); }

int PrepareToolsWith(const char* pipeline, const std::function<void(const char*)>& run) {
    UniquePipe pipe(popen(pipeline, "r"));
    if (!pipe) {
        return -1;
    }
    char line[kLoaderLineMax + 1] = {};
    if (fgets(line, sizeof line, pipe.get()) == nullptr || line[0] == '\0') {
        return -1;
    }
    // The last character is the line end (or the 31st of a longer line).
    line[strlen(line) - 1] = '\0';
    if (line[0] == '\0') {
        // A bare line end names no loader: copying "/lib/" would bind nothing.
        return -1;
    }
    const std::string loader = ShellQuote(line);

    run("mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1");
    run("cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1");
    run("cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1");
    run("cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1");
    run("rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1");
    run("rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1");
    CommandBuf cmd;
    // Through the shell: the library names are wildcards.
    if (FormatCommand(cmd, sizeof cmd,
                      "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
                      "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
                      "cp /lib/%s /var/cmdtmp >> /var/log/update.log 2>&1",
                      loader.c_str()) == 0) {
        run(cmd);
    }
    if (FormatCommand(cmd, sizeof cmd,
                      "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
                      "mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;"
                      "mount --bind /var/cmdtmp/%s /lib/%s",
                      loader.c_str(), loader.c_str()) == 0) {
        run(cmd);
    }
    run("mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1");
    run("mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1");
    sleep(1);
    return 0;
}

void CopyModelFiles() {
    Run("mkdir /var/fs_disk/model");
    usleep(1000);
    Run("cp /usr/bin/RatioB* /var/fs_disk/model/");
}
