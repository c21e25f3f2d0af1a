#include "run/relocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "acquire/transfer.h"
#include "common/components.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/runner.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "flash/layout.h"
#include "package/package.h"
#include "package/signature.h"
#include "run/install.h"
#include "run/supervise.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// The link of a working copy whose file another copy has replaced since.
bool IsReplacedWorkingCopy(const char* self) {
    static constexpr char kDeleted[] = " (deleted)";
    const size_t n = strlen(kWorkingCopyPath);
    return strncmp(self, kWorkingCopyPath, n) == 0 && strcmp(self + n, kDeleted) == 0;
}

}  // namespace

int EnsureWorkingCopy(char* const argv[]) {
    char self[64];
    ssize_t n = readlink(CurrentSystem().Path("/proc/self/exe").c_str(), self, sizeof self);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof self)) {
        UPDATE_LogPrint("read update link failed, error: %s\n",
                        n < 0 ? strerror(errno) : "path too long");
        return kFailed;
    }
    self[n] = '\0';
    if (strcmp(self, kWorkingCopyPath) == 0 || strcmp(self, kPackageUpdaterPath) == 0 ||
        IsReplacedWorkingCopy(self)) {
        return 0;
    }
    // The copy is made under a name of this process's own and renamed onto
    // the working copy: no process ever executes a half-written copy or
    // writes into one that runs (ETXTBSY).
    char part[64];
    snprintf(part, sizeof part, "%s.%ld", kWorkingCopyPath, static_cast<long>(getpid()));
    CommandBuf cmd;
    // Through the shell: the copy and the rename are one command sequence.
    if (FormatCommand(cmd, sizeof cmd, "cp  -f %s %s && mv -f %s %s", ShellQuote(self).c_str(),
                      part, part, kWorkingCopyPath) != 0) {
        return kFailed;
    }
    int ret = RunShellCommand(cmd);
    if (ret != 0) {
        UPDATE_LogOnly("failed to exec cmd %s, iRet %d\n", cmd, ret);
        (void)unlink(part);
        return ret;
    }
    execv(kWorkingCopyPath, argv);
    UPDATE_LogOnly("failed to start progress %s \n", kWorkingCopyPath);
    return kFailed;
}

namespace {

// The updater sits four entries after the program sub-image.
int UpdaterIndex() { return ActiveProfile().Slots[kSlotProgram].ItemIndex + 4; }

}  // namespace

bool AppendComponentWord(uint32_t mask, OnlyExact onlyExact, ArgText* text) {
    const ComponentRow* row = FindComponentBits(mask);
    if (row != nullptr && row->RelaunchWord != nullptr) {
        return text->TryAppend(row->RelaunchWord);
    }
    return onlyExact == OnlyExact::Yes ? true : text->TryAppend(kComponents[0].RelaunchWord);
}

bool AppendRunFlags(uint16_t forceFlag, uint16_t rebootFlag, ArgText* text) {
    if (forceFlag == 1 && !text->TryAppend(" -f")) {
        return false;
    }
    return text->TryAppend(rebootFlag == 1 ? " -r" : " -w");
}

bool BuildDelegatedArgs(const UpdateParams* p, const FreeWordsText* freeWords, ArgText* text) {
    text->Clear();
    bool ok = AppendComponentWord(p->UpdateType & ~kCompFirstStage, OnlyExact::Yes, text);
    if (ok && p->ForceFlag == 1) {
        ok = text->TryAppend("-f ");
    }
    if (ok && p->RebootFlag == 0) {
        ok = text->TryAppend("-w ");
    }
    // A check-only request stays check-only in the package's updater.
    if (ok && p->CheckFlag == 1) {
        ok = text->TryAppend("-check ");
    }
    return ok && text->TryAppend(freeWords->c_str());
}

int RelaunchUpdater(const char* dir, const char* argText) {
    // Each word is quoted so that the relaunched updater gets exactly these
    // words and the shell interprets none of their characters.
    std::string words;
    std::string rest(argText);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t start = rest.find_first_not_of(' ', pos);
        if (start == std::string::npos) {
            break;
        }
        size_t end = rest.find(' ', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        words += ShellQuote(rest.substr(start, end - start));
        words += ' ';
        pos = end;
    }
    if (!words.empty()) {
        words.pop_back();
    }
    CommandBuf cmd;
    // Through the shell: the chmod and the start are one command sequence.
    if (FormatCommand(cmd, sizeof cmd, "chmod +x %s; %s -local %s %s -loop", kPackageUpdaterPath,
                      "/tmp/busybox update", ShellQuote(dir).c_str(), words.c_str()) != 0) {
        return kFailed;
    }
    UPDATE_LogOnly("%s\n", cmd);
    UPDATE_LogPrint("Launch update cmd (%s)\n", cmd);
    int ret = CurrentSystem().RunShell(cmd);
    if (ret == 0) {
        return 0;
    }
    UPDATE_LogPrint("Launch update cmd (%s) failed\n", cmd);
    return ret;
}

int RunPackageUpdater(UpdateRun& run, const UpdateParams* p, const FreeWordsText* freeWords) {
    int ret = ValidateRemote(p);
    if (ret != 0) {
        CloseUpdateLog();
        return ret;
    }
    PackageName source;
    PackageName local;
    PackageNames(p, &source, &local);
    // Refused before anything is fetched: a cut argument text would hand
    // the package's updater other words than the operator typed.
    ArgText args;
    if (!BuildDelegatedArgs(p, freeWords, &args)) {
        UPDATE_LogPrint("command line too long for the package's updater\n");
        return kFailed;
    }
    return RunDelegatedPackage(run, p, source.c_str(), local.c_str(), args.c_str());
}

namespace {

// Without a key nothing vouches for the package's bytes: the updater is
// extracted after the CRC check, from the package as it then is.
[[nodiscard]] int VerifyThenUnpack(UpdateRun& run, const UpdateParams& p, const UPDATE_FILE_INFO_S& updater,
                                   const char* local) {
    int ret = VerifyPackageFile(local, p.ForceFlag == 1, DownloadOwner(p.TransType));
    if (ret != 0) {
        ReportFailure(run, ret);
        return ret;
    }
    if (!UpdaterIsWhole(updater, local)) {
        UPDATE_LogPrint("RelocateUpdate failed.\n");
        ReportFailure(run, kFailed);
        return kFailed;
    }
    ret = UPDATE_UnpackUpdate(updater, local);
    if (ret != 0) {
        UPDATE_LogPrint("RelocateUpdate failed.\n");
        ReportFailure(run, ret);
    }
    return ret;
}

// With a key the updater is written out by the signature check itself: the
// bytes that run as root are the ones whose digest was signed, even when the
// package (on a stick, or in a file others can write) changes after its check.
[[nodiscard]] int VerifyTakingUpdater(UpdateRun& run, const UpdateParams& p, const UPDATE_FILE_INFO_S& updater,
                                      const char* local) {
    const std::string outPath = CurrentSystem().Path(kUnpackedUpdater);
    RegionCopy copy{
        .Offset = updater.FileOffset, .Length = updater.FileLength, .Fd = -1, .Copied = 0, .Failed = false};
    int ret = 0;
    {
        // A fresh file: whatever another process put at the name is
        // removed, not written through.
        UniqueFd out(OpenFreshFile(outPath.c_str(), 0777));
        if (!out.ok()) {
            UPDATE_LogPrint("open pszUnpackFileName file:%s. fail\n", outPath.c_str());
            UPDATE_LogPrint("RelocateUpdate failed.\n");
            ReportFailure(run, kOpenFailed);
            return kOpenFailed;
        }
        copy.Fd = out.get();
        ret = VerifyPackageFile(local, p.ForceFlag == 1, DownloadOwner(p.TransType), &copy);
        // Closed before anything runs it: a file open for writing cannot be
        // executed.
    }
    if (ret == 0 && (copy.Failed || copy.Copied != updater.FileLength)) {
        UPDATE_LogPrint("RelocateUpdate failed.\n");
        ret = kFailed;
    }
    if (ret != 0) {
        (void)unlink(outPath.c_str());
        ReportFailure(run, ret);
    }
    return ret;
}

}  // namespace

int RunDelegatedPackage(UpdateRun& run, const UpdateParams* p, const char* source,
                        const char* local, const char* argText) {
    int ret = FetchPackage(run, *p, source);
    if (ret != 0) {
        UPDATE_LogPrint("Get File failed.\n");
        ReportFailure(run, ret);
        return ret;
    }
    FileTable table = UPDATE_GetFileStruct(local);
    if (!table) {
        UPDATE_LogPrint("update failed! please try again!\n");
        ReportFailure(run, kFailed);
        return kFailed;
    }
    const UPDATE_FILE_INFO_S& updater = SubImageAt(table, UpdaterIndex());
    if (updater.FileLength == 0) {
        UPDATE_LogPrint("RelocateUpdate failed.\n");
        ReportFailure(run, 0);
        return kFailed;
    }
    // The package's updater runs as root: it runs only from a package that
    // passed its checks, and only whole.
    if (DeviceHasKey()) {
        ret = VerifyTakingUpdater(run, *p, updater, local);
    } else {
        ret = VerifyThenUnpack(run, *p, updater, local);
    }
    if (ret != 0) {
        return ret;
    }
    PackageDir dir;
    ret = UPDATE_GetPackageDir(local, &dir);
    if (ret != 0) {
        return ret;
    }
    return RelaunchUpdater(dir.c_str(), argText);
}
