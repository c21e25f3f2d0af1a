// The first-stage hand-over: the package's own updater installs the step.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acquire/download_stat.h"
#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "common/system.h"
#include "common/text.h"
#include "package/package.h"
#include "run/install.h"
#include "run/install_context.h"
#include "run/relocate.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Compares device and inode numbers, so a symbolic link or another spelling of the path counts as
// the same file. A failed stat on either side gives false, which leaves the file system test to
// decide.
bool SameFile(const char* a, const char* b) {
    struct stat sa {}, sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Whether the package must be copied into memory-backed storage first.
unsigned NeedsRelocation(const char* package) {
    // Another name of that very file ("/tmp//Program.bin" from a directory
    // given with its separator) is no exception: a copy onto itself fails.
    if (strcmp(package, kDownloadPackage) == 0 || SameFile(package, kDownloadPackage)) {
        return 0;
    }
    unsigned long type = 0;
    if (CurrentSystem().FileSystemType(package, &type) != 0) {
        UPDATE_LogPrint("update check fs of file %s error %s.\n", package, strerror(errno));
        // An unknown file system is treated like a disk: a needless copy costs only time and
        // memory.
        return 1;
    }
    if (type != kTmpfsMagic && type != kRamfsMagic) {
        UPDATE_LogPrint("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", package, type,
                        kTmpfsMagic, kRamfsMagic);
        return 1;
    }
    return 0;
}

}  // namespace

// *copied turns true only after the copy has succeeded, so a caller that switches to
// kDownloadPackage on it never picks up a missing or partial file.
int RelocatePackage(const char* package, bool* copied) {
    *copied = false;
    const unsigned relocate = NeedsRelocation(package);
    UPDATE_LogPrint("update path check bin: %s, need: %s, Relocale: %u \n", package,
                    kDownloadPackage, relocate);
    if (relocate == 0) {
        return 0;
    }
    UPDATE_LogPrint("update relocate %s -> %s\n", package, kDownloadPackage);
    CommandBuf cmd;
    // The package path may hold spaces or shell characters, hence the quoting; the target is a
    // constant.
    if (FormatCommand(cmd, sizeof cmd, "cp -f %s %s", ShellQuote(package).c_str(),
                      kDownloadPackage) != 0) {
        return -1;
    }
    if (int ret = CurrentSystem().RunShell(cmd); ret != 0) {
        UPDATE_LogOnly("relocate cmd %s failed.\n", cmd);
        return ret;
    }
    // From here on TempPackageOwner answers ThisRun, so clean-up treats the copy as this run's
    // own.
    MarkPackageCopied();
    *copied = true;
    return 0;
}

int HandOverToPackageUpdater(const InstallContext& ctx, LinkPair* link) {
    const UpdateParams& p = *ctx.Record;
    const UPDATE_FILE_INFO_S& updater = UpdaterEntry(*ctx.Table);
    // A cut package would give a short updater, which the shell runs as an
    // empty script that "succeeds".
    if (!UpdaterIsWhole(updater, ctx.PackageFile)) {
        UPDATE_LogPrint("RelocateUpdate failed.\n");
        return -1;
    }
    if (int ret = UPDATE_UnpackUpdate(updater, ctx.PackageFile); ret != 0) {
        return ret;
    }

    ArgText para;
    // The relaunched updater gets the step's components without the first-stage bit; with it, the
    // argument would ask for another hand-over.
    const uint32_t bits = static_cast<uint32_t>(ctx.Component) & ~kCompFirstStage;
    if (!AppendComponentWord(bits, OnlyExact::No, &para) ||
        !AppendRunFlags(p.ForceFlag, 0, &para)) {
        return -1;
    }
    UPDATE_LogPrint("after encode, szUpdatePara: %s\n", para.c_str());
    UPDATE_LogPrint("update dir: %s \n", "/tmp");

    // The relaunched updater reads the package in place.
    bool copied = false;
    if (int ret = RelocatePackage(ctx.PackageFile, &copied); ret != 0) {
        return ret;
    }
    PackageDir dir;
    if (copied) {
        // The copy lies in /tmp, so the link and the relaunch must use that directory and not the
        // one the package came from.
        dir.Assign("/tmp");
    } else if (UPDATE_GetPackageDir(ctx.PackageFile, &dir) != 0) {
        return -1;
    }

    // snprintf returns the length the whole text needs, so a result equal to the buffer size
    // already means a cut path. Such a path would link or start the wrong file, so it ends the
    // step.
    if (snprintf(link->LinkName, sizeof link->LinkName, "%s/ln%s", dir.c_str(), ctx.Name) >=
            static_cast<int>(sizeof link->LinkName) ||
        snprintf(link->PackageName, sizeof link->PackageName, "%s/%s", dir.c_str(),
                 kPackageFileName) >= static_cast<int>(sizeof link->PackageName)) {
        UPDATE_LogPrint("package directory %s too long\n", dir.c_str());
        return -1;
    }
    // A link that is already there is reused and Created stays 0, as UPDATE_InstallComponent set
    // it; 1 marks a link made by this run.
    if (access(link->LinkName, F_OK) != 0) {
        if (MakePackageLink(link) != 0) {
            return -1;
        }
        link->Created = 1;
    }
    ReportProgress(20);
    return RelaunchUpdater(dir.c_str(), para.c_str());
}
