#include "run/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "acquire/transfer.h"
#include "bootenv/update_nvram.h"
#include "cmdline/params.h"
#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_progress.h"
#include "common/runner.h"
#include "common/system.h"
#include "common/temp_files.h"
#include "common/text.h"
#include "common/unique_file.h"
#include "flash/layout.h"
#include "flash/unlock.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "package/verify.h"
#include "package/version.h"
#include "run/install_context.h"
#include "run/handover.h"
#include "run/install.h"
#include "run/pending.h"
#include "run/prepare.h"
#include "run/supervise.h"
#include "run/update_comm.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

struct CompatList {
    char Text[kCompatSize];
};

// Everything the worker owns for one run; what it shares with the main
// thread is in the UpdateRun.
struct WorkerRun {
    explicit WorkerRun(UpdateRun& shared) : State(shared) {}
    UpdateRun& State;
    char Head[kHeadSize] = {};
    uint8_t DigSig[kDigSigBufSize] = {};
    PackageName Source;
    PackageName Local;
    uint32_t HeadCrc = 0;
    // Needed from the head read to the validity check only.
    HeapBuffer<CompatList> Compat;
    FileTable Table;
    // Local names the copy this run made in /tmp.
    bool OwnCopy = false;
    // The operator's answer to the boot loader prompt.
    AnswerText Answer = {};
};

// Each step below returns 0 or the code that ends the run, having reported
// why; UPDATE_LoadUpdate publishes the code.

bool IsBootLoaderSecondStage(uint32_t mask) {
    return (mask & kCompUboot) != 0 && (mask & kCompFirstStage) == 0;
}

// Stops the services a network transfer would disturb and copies the tools
// and libraries to RAM, except where nothing gets written that needs them.
[[nodiscard]] int PrepareSystem(const UpdateParams& p, UpdateRun& state) {
    if (IsNetworkTransfer(p.TransType) && state.ServicesStopped == 0) {
        StopServices(state);
    }
    if (IsBootLoaderSecondStage(p.UpdateType) || (p.UpdateType & kCompConfig) != 0) {
        UPDATE_LogPrint("Nothing to do.\n");
        return 0;
    }
    UPDATE_LogPrint("cp lib and tools.\n");
    if (PrepareTools() != 0) {
        UPDATE_LogOnly("Falied to read LD lib source\n");
        return kToolsNotCopied;
    }
    return 0;
}

// An installing run checks and installs one file that only root can change,
// from the head read on: a package that others could change, or one outside
// memory-backed storage, is copied into a file of the run's own first, and
// every later reader (checks, updater extraction, decryption, writers, the
// relaunched stage) reads that copy. A name that holds nothing (or no file)
// is left to the head read, which says so.
[[nodiscard]] int TakePackage(WorkerRun& run, bool* copied) {
    *copied = false;
    struct stat st {};
    if (lstat(run.Local.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        return 0;
    }
    if (int ret = RelocatePackage(run.State, run.Local.c_str(), copied); ret != 0) {
        return ret;
    }
    if (*copied) {
        run.Local.Assign(kDownloadPackage);
        run.Source.Assign(kDownloadPackage);
        run.OwnCopy = true;
    }
    return 0;
}

// Fetches the package and reads its head, compatibility list and signed
// digest, then its sub-image table.
[[nodiscard]] int ReadPackage(const UpdateParams& p, WorkerRun& run) {
    run.Compat = HeapBuffer<CompatList>::Zeroed(1);
    if (!run.Compat) {
        UPDATE_LogPrint("Failed to alloc compatlist memory.\n");
        return kNoMemory;
    }
    PackageNames(&p, &run.Source, &run.Local);
    const bool installing = p.CheckFlag == 0;
    const bool fetched = IsNetworkTransfer(p.TransType) || p.TransType == TRANS_CLOUD;
    bool copied = false;
    if (installing && !fetched) {
        if (int ret = TakePackage(run, &copied); ret != 0) {
            return ret;
        }
    }
    int ret = GetImageHead(run.State, p, run.Source.c_str(), run.Head, run.Compat->Text,
                           run.DigSig);
    if (ret == 0 && installing && fetched) {
        ret = TakePackage(run, &copied);
        if (ret == 0 && copied) {
            // The head, list and digest are read again, from the copy.
            UpdateParams inPlace = p;
            inPlace.TransType = TRANS_LOCAL;
            ret = GetImageHead(run.State, inPlace, run.Local.c_str(), run.Head, run.Compat->Text,
                               run.DigSig);
        }
    }
    if (ret != 0) {
        UPDATE_LogPrint("Failed to get Image head.\n");
        return ret;
    }
    run.Table = UPDATE_GetFileStruct(run.Local.c_str());
    if (!run.Table) {
        UPDATE_LogPrint("update failed! please try again!\n");
        return kFailed;
    }
    return 0;
}

// A second stage that writes the boot loader asks the operator first.
[[nodiscard]] int ConfirmBootLoader(const UpdateParams& p, WorkerRun& run) {
    if (!IsBootLoaderSecondStage(p.UpdateType)) {
        return 0;
    }
    UPDATE_LogPrint("warning: it will be a risk to update u-boot!");
    if (ConfirmUpdate(run.Answer) != 0) {
        UPDATE_LogPrint("\r\nuser quit updating u-boot.bin!\n");
        return kFailed;
    }
    return 0;
}

// The validity policy; the compatibility list is not needed after it.
[[nodiscard]] int CheckValidity(const UpdateParams& p, WorkerRun& run) {
    int ret = UPDATE_CheckValid(run.State.Values, VersionRuleFor(p), run.Head, run.Compat->Text,
                                &run.HeadCrc);
    run.Compat.Reset();
    if (ret != 0) {
        UPDATE_LogPrint("check update valid failed.\n");
        return ret;
    }
    return 0;
}

// A boot loader update brings the environment blocks in line first.
[[nodiscard]] int RepairBootEnvironment(const UpdateParams& p, const RunValues& values) {
    if ((p.UpdateType & kCompUboot) == 0) {
        return 0;
    }
    if (!EnvUpdateIsNeeded(values)) {
        UPDATE_LogPrint("\nno need to update envcrc bakenvcrc. \n");
        return 0;
    }
    // A check-only run has said why the blocks need it and writes nothing.
    if (p.CheckFlag == 1) {
        return 0;
    }
    int ret = UpdateEnvCrc(values);
    if (ret != 0) {
        UPDATE_LogPrint("\nfailed to update back env iRet %d.\n", ret);
        return kFailed;
    }
    UPDATE_LogPrint("\nsuccess to update envcrc bakenvcrc. \n");
    return 0;
}

// Check-only end of a run: CRC, then the signature when the device holds a
// key; on success the run is marked done.
[[nodiscard]] int VerifyOnly(const UpdateParams& p, const WorkerRun& run) {
    // Forced or not, a check-only run checks the CRC, against the package's
    // head as it stands.
    if (int ret = VerifyPackage(run.Local.c_str(), run.HeadCrc, false, run.DigSig,
                                DownloadOwner(p.TransType), nullptr, PlainRecord::Ignored);
        ret != 0) {
        return ret;
    }
    WithRunStatus(run.State, [](RunStatus& s) {
        s.progress = 0;
        s.done = 1;
    });
    return 0;
}

// The digest of a first stage was not read with the head: it comes from the
// signature block here.
[[nodiscard]] int VerifyFirstStage(const UpdateParams& p, const WorkerRun& run) {
    if (!DeviceHasKey()) {
        return VerifyPackage(run.Local.c_str(), run.HeadCrc, p.ForceFlag == 1, run.DigSig,
                             TempPackageOwner(run.State, p.TransType));
    }
    return VerifyPackageFile(run.Local.c_str(), p.ForceFlag == 1,
                             TempPackageOwner(run.State, p.TransType));
}

// Writes the requested components, reports completion and records an "all"
// run of a second stage in the record of recent updates.
[[nodiscard]] int Install(const UpdateParams& p, WorkerRun& run) {
    if (run.State.ServicesStopped == 0) {
        StopServices(run.State);
    }
    InstallContext ctx{
        .Record = &p,
        .Component = 0,
        .Name = nullptr,
        .PackageFile = run.Local.c_str(),
        .Table = &run.Table,
        .PackageCrc = static_cast<int32_t>(run.HeadCrc),
        .Digest = run.DigSig,
        .OwnCopy = run.OwnCopy,
        .Run = &run.State,
    };
    const uint32_t mask = p.UpdateType;
    // A first stage runs the updater the package carries, as root: the
    // package passes the checks of an installing step first, once per run.
    if ((mask & kCompFirstStage) != 0) {
        if (int ret = VerifyFirstStage(p, run); ret != 0) {
            return ret;
        }
    }
    int ret = RunComponentSequence(&ctx);
    if (ret != 0) {
        UPDATE_LogPrint("update failed! please try again!, ulRet=%d\n", ret);
        return ret;
    }

    ReportProgress(run.State, 99);
    ReportProgress(run.State, 100);

    // From here on the record may be gone: the supervising loop has seen
    // the end of the run.
    const uint32_t allSet = ActiveProfile().ComponentMask & kCompAll;
    const bool installedHere = (mask & kCompFirstStage) == 0 || run.State.InstalledHere;
    if (installedHere && (mask & kCompAll) == allSet) {
        VersionText upgraded;
        upgraded.Assign(std::string_view(run.Head, BlockTextLength(run.Head, kHeadSize)));
        AppendUpdateRecord(upgraded.c_str());
    }
    UPDATE_LogPrint("done!\n");
    run.Table.Reset();
    // Installed: the package in /tmp has served, whoever put it there (a
    // first stage gets it back through its link for the next step).
    RemoveTempPackage(PackageOwner::ThisRun);
    return 0;
}

[[nodiscard]] int RunPackage(const UpdateParams& p, UpdateRun& state) {
    UPDATE_LogOnly("UPDATE_LoadUpdate\n");
    WorkerRun run(state);
    if (int ret = PrepareSystem(p, state); ret != 0) {
        return ret;
    }
    if (int ret = ReadPackage(p, run); ret != 0) {
        return ret;
    }
    if (int ret = ConfirmBootLoader(p, run); ret != 0) {
        return ret;
    }
    if (int ret = CheckValidity(p, run); ret != 0) {
        return ret;
    }
    if (int ret = RepairBootEnvironment(p, state.Values); ret != 0) {
        return ret;
    }
    if (UPDATE_NeedCopyModel(state.Values) == 1) {
        CopyModelFiles();
    }
    return p.CheckFlag == 1 ? VerifyOnly(p, run) : Install(p, run);
}

}  // namespace

void AppendUpdateRecord(const char* upgradedVersion) {
    InstalledVersion installed;
    installed.InnerVersion.Assign(kUnknownVersion);
    (void)UPDATE_GetVersion(&installed);

    int count = 0;
    if (UPDATE_CountRecords(kUpdateRecordFile, &count) == 0 && count > kUpdateRecordKeep) {
        (void)UPDATE_TrimRecords(kUpdateRecordFile, count);
    }

    UniqueFile f(fopen(kUpdateRecordFile, "a"));
    if (!f) {
        UPDATE_Print("Open recent update log file %s failed\n", kUpdateRecordFile);
        return;
    }
    fprintf(f.get(), "Previous Verion: %s\n", installed.InnerVersion.c_str());
    fprintf(f.get(), "Upgraded Verion: %s\n", upgradedVersion);
    fflush(f.get());
    // The date line follows the two flushed lines in the same file.
    (void)RunShellCommand("date>>/var/runtime/log/update_record.log");
}

void* UPDATE_LoadUpdate(void* arg) {
    const WorkerArg& work = *static_cast<const WorkerArg*>(arg);
    UpdateRun& state = *work.Run;
    int ret = 0;
    try {
        ret = RunPackage(*work.Params, state);
    } catch (const std::bad_alloc&) {
        // Out of memory is the run's failure like any other (kNoMemory): the
        // supervising loop ends the run with it and takes the reboot path.
        // An exception must not leave the thread, which would end the process.
        ret = kNoMemory;
    }
    if (ret != 0) {
        ReportFailure(state, ret);
    }
    MarkWorkerEnded(state);
    return nullptr;
}
