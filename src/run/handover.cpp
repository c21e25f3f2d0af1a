// The first-stage hand-over: the package's own updater installs the step.
#include "run/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/system.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "package/package.h"
#include "run/install.h"
#include "run/install_context.h"
#include "run/relocate.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Names, not what links point to: a link at /tmp's name to a package on a
// stick is no name of that package.
bool SameFile(const char* a, const char* b) {
    struct stat sa {}, sb {};
    return lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool IsTempPackageName(const char* package) {
    // Another name of that very file ("/tmp//Program.bin" from a directory
    // given with its separator) counts as that name.
    return strcmp(package, kDownloadPackage) == 0 || SameFile(package, kDownloadPackage);
}

// Only root can change the file: root's own, no write for group or others.
bool OnlyRootWrites(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the package must be copied into a file of the run's own first:
// when it is not in memory-backed storage, or others could change it there.
unsigned NeedsRelocation(const char* package, const struct stat& st) {
    if (!OnlyRootWrites(st)) {
        UPDATE_LogPrint("update file %s may be changed by others (owner %u, mode 0%o).\n",
                        package, static_cast<unsigned>(st.st_uid),
                        static_cast<unsigned>(st.st_mode & 07777));
        return 1;
    }
    if (IsTempPackageName(package)) {
        return 0;
    }
    unsigned long type = 0;
    if (CurrentSystem().FileSystemType(package, &type) != 0) {
        UPDATE_LogPrint("update check fs of file %s error %s.\n", package, strerror(errno));
        return 1;
    }
    if (type != kTmpfsMagic && type != kRamfsMagic) {
        UPDATE_LogPrint("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", package, type,
                        kTmpfsMagic, kRamfsMagic);
        return 1;
    }
    return 0;
}

// Copies from's bytes from its start to its end into to. Returns 0 or kFailed.
[[nodiscard]] int CopyWholeFile(int from, int to) {
    std::vector<char> buf(256 * 1024);
    for (int64_t pos = 0;;) {
        const ssize_t n = ReadFullAt(from, buf.data(), buf.size(), pos);
        if (n < 0) {
            return kFailed;
        }
        if (n > 0 && WriteFull(to, buf.data(), static_cast<size_t>(n)) != 0) {
            return kFailed;
        }
        if (static_cast<size_t>(n) < buf.size()) {
            return 0;
        }
        pos += n;
    }
}

// Copies the open package into a new /tmp/Program.bin that this run makes
// itself: whatever had the name is unlinked first, the new file is created
// exclusively, mode 0600, so no one but root holds or can open it.
[[nodiscard]] int CopyIntoOwnFile(int from, const char* package) {
    // An untrusted file under the name stays readable through from.
    if (unlink(kDownloadPackage) != 0 && errno != ENOENT) {
        UPDATE_LogPrint("cannot remove %s: %s\n", kDownloadPackage, strerror(errno));
        return kFailed;
    }
    UniqueFd to(open(kDownloadPackage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.ok()) {
        UPDATE_LogPrint("cannot create %s: %s\n", kDownloadPackage, strerror(errno));
        return kFailed;
    }
    if (CopyWholeFile(from, to.get()) != 0) {
        const int err = errno;
        (void)unlink(kDownloadPackage);
        UPDATE_LogOnly("relocate cmd cp -f %s %s failed.\n", ShellQuote(package).c_str(),
                       kDownloadPackage);
        UPDATE_LogPrint("copy of %s failed: %s\n", package, strerror(err));
        return kFailed;
    }
    return 0;
}

}  // namespace

int RelocatePackage(UpdateRun& run, const char* package, bool* copied) {
    *copied = false;
    // The name in /tmp is never followed: anyone may have made it a link.
    const int nofollow = IsTempPackageName(package) ? O_NOFOLLOW : 0;
    UniqueFd from(open(package, O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
    struct stat st {};
    if (!from.ok() && errno == ELOOP) {
        UPDATE_LogPrint("package %s is not a regular file\n", package);
        return kFailed;
    }
    if (!from.ok() || fstat(from.get(), &st) != 0) {
        UPDATE_LogPrint("update check fs of file %s error %s.\n", package, strerror(errno));
        return kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        UPDATE_LogPrint("package %s is not a regular file\n", package);
        return kFailed;
    }
    const unsigned relocate = NeedsRelocation(package, st);
    UPDATE_LogPrint("update path check bin: %s, need: %s, Relocale: %u \n", package,
                    kDownloadPackage, relocate);
    if (relocate == 0) {
        return 0;
    }
    UPDATE_LogPrint("update relocate %s -> %s\n", package, kDownloadPackage);
    if (int ret = CopyIntoOwnFile(from.get(), package); ret != 0) {
        return ret;
    }
    run.PackageCopied = true;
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
        return kFailed;
    }
    if (int ret = UPDATE_UnpackUpdate(updater, ctx.PackageFile); ret != 0) {
        return ret;
    }

    ArgText para;
    const uint32_t bits = static_cast<uint32_t>(ctx.Component) & ~kCompFirstStage;
    if (!AppendComponentWord(bits, OnlyExact::No, &para) ||
        !AppendRunFlags(p.ForceFlag, 0, &para)) {
        return kFailed;
    }
    UPDATE_LogPrint("after encode, szUpdatePara: %s\n", para.c_str());
    UPDATE_LogPrint("update dir: %s \n", "/tmp");

    // The relaunched updater reads the package in place.
    bool copied = false;
    if (int ret = RelocatePackage(*ctx.Run, ctx.PackageFile, &copied); ret != 0) {
        return ret;
    }
    PackageDir dir;
    // The run's own copy, made here or before the check.
    if (copied || ctx.OwnCopy) {
        dir.Assign("/tmp");
    } else if (UPDATE_GetPackageDir(ctx.PackageFile, &dir) != 0) {
        return kFailed;
    }

    if (snprintf(link->LinkName, sizeof link->LinkName, "%s/ln%s", dir.c_str(), ctx.Name) >=
            static_cast<int>(sizeof link->LinkName) ||
        snprintf(link->PackageName, sizeof link->PackageName, "%s/%s", dir.c_str(),
                 kPackageFileName) >= static_cast<int>(sizeof link->PackageName)) {
        UPDATE_LogPrint("package directory %s too long\n", dir.c_str());
        return kFailed;
    }
    // A link a killed run left here would keep its package in RAM until the
    // reboot, and this run's package would go unprotected.
    RemoveStaleLink(*ctx.Run, link->LinkName);
    if (access(link->LinkName, F_OK) != 0) {
        if (MakePackageLink(link) != 0) {
            return kFailed;
        }
        link->Created = 1;
    }
    ReportProgress(*ctx.Run, 20);
    return RelaunchUpdater(dir.c_str(), para.c_str());
}
