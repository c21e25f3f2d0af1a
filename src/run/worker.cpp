#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "acquire/download_stat.h"
#include "acquire/transfer.h"
#include "bootenv/update_nvram.h"
#include "cmdline/params.h"
#include "common/log.h"
#include "common/run_status.h"
#include "common/runner.h"
#include "common/temp_files.h"
#include "common/text.h"
#include "flash/layout.h"
#include "flash/unlock.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "package/version.h"
#include "run/install_context.h"
#include "run/pending.h"
#include "run/prepare.h"
#include "run/supervise.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

struct CompatList {
    char Text[kCompatSize];
};


// Everything the worker owns for one run.
struct WorkerRun {
    char Head[kHeadSize] = {};
    uint8_t DigSig[kDigSigBufSize] = {};
    PackageName Source;
    PackageName Local;
    uint32_t HeadCrc = 0;
};

bool IsBootLoaderSecondStage(uint32_t mask) {
    return (mask & kCompUboot) != 0 && (mask & kCompFirstStage) == 0;
}

void CompleteCheckOnly() {
    WithRunStatus([](RunStatus& s) {
        s.progress = 0;
        s.done = 1;
    });
}

// Check-only end of a run: CRC, then the signature when the device holds a
// key. Ends the run in every case.
void CheckOnly(WorkerRun& run, FileTable table) {
    if (UPDATE_CheckCrc(run.HeadCrc, run.Local.c_str()) != 0) {
        UPDATE_LogPrint("update check crc failed.\n");
        table.reset();
        RemoveTempFiles();
        ReportFailure(-9);
        return;
    }
    if (access(kPubKeyPath, F_OK) == 0) {
        if (UPDATE_CheckDigSig(run.Local.c_str(), run.DigSig) != 0) {
            UPDATE_LogPrint("update check digital signature failed.\n");
            table.reset();
            RemoveTempFiles();
            ReportFailure(-12);
            return;
        }
        UPDATE_LogOnly("Count sha256 over!\n");
    }
    table.reset();
    CompleteCheckOnly();
}

void LoadUpdate(const UpdateParams* p) {
    const uint32_t mask = p->UpdateType;
    UPDATE_LogOnly("UPDATE_LoadUpdate\n");

    if (IsNetworkTransfer(p->TransType) && ServicesStopped == 0) {
        StopServices();
    }

    const bool bootLoaderSecondStage = IsBootLoaderSecondStage(mask);
    if (bootLoaderSecondStage || (mask & kCompConfig) != 0) {
        UPDATE_LogPrint("Nothing to do.\n");
    } else {
        UPDATE_LogPrint("cp lib and tools.\n");
        if (PrepareTools() != 0) {
            UPDATE_LogOnly("Falied to read LD lib source\n");
            ReportFailure(-5);
            return;
        }
    }

    std::unique_ptr<CompatList> compat(new (std::nothrow) CompatList{});
    if (!compat) {
        UPDATE_LogPrint("Failed to alloc compatlist memory.\n");
        ReportFailure(-2);
        return;
    }

    WorkerRun run;
    PackageNames(p, &run.Source, &run.Local);

    int ret = GetImageHead(p->TransType, p->ForceFlag, p->CheckFlag, p->UpdateType,
                           p->RemoteAddr.c_str(), p->UserName.c_str(), p->Password.c_str(),
                           run.Source.c_str(), p->CloudUrl.c_str(), run.Head, compat->Text,
                           run.DigSig);
    if (ret != 0) {
        UPDATE_LogPrint("Failed to get Image head.\n");
        compat.reset();
        ReportFailure(ret);
        return;
    }

    FileTable table(UPDATE_GetFileStruct(run.Local.c_str()));
    if (!table) {
        UPDATE_LogPrint("update failed! please try again!\n");
        compat.reset();
        ReportFailure(-1);
        return;
    }

    if (bootLoaderSecondStage) {
        UPDATE_LogPrint("warning: it will be a risk to update u-boot!");
        if (ConfirmUpdate() != 0) {
            UPDATE_LogPrint("\r\nuser quit updating u-boot.bin!\n");
            compat.reset();
            table.reset();
            ReportFailure(-1);
            return;
        }
    }

    ret = UPDATE_CheckValid(p->ForceFlag, p->CheckFlag, p->UpdateType, run.Head, compat->Text,
                            &run.HeadCrc);
    if (ret != 0) {
        UPDATE_LogPrint("check update valid failed.\n");
        compat.reset();
        table.reset();
        ReportFailure(ret);
        return;
    }
    compat.reset();

    if ((mask & kCompUboot) != 0) {
        if (NeedEnvUpdate() == 1) {
            // A check-only run has said why the blocks need it and writes nothing.
            if (p->CheckFlag != 1) {
                ret = UpdateEnvCrc();
                if (ret != 0) {
                    UPDATE_LogPrint("\nfailed to update back env iRet %d.\n", ret);
                    table.reset();
                    ReportFailure(-1);
                    return;
                }
                UPDATE_LogPrint("\nsuccess to update envcrc bakenvcrc. \n");
            }
        } else {
            UPDATE_LogPrint("\nno need to update envcrc bakenvcrc. \n");
        }
    }

    if (UPDATE_NeedCopyModel() == 1) {
        CopyModelFiles();
    }

    if (p->CheckFlag == 1) {
        CheckOnly(run, std::move(table));
        return;
    }

    if (ServicesStopped == 0) {
        StopServices();
    }
    InstallContext ctx{
        .Record = p,
        .Component = 0,
        .Name = nullptr,
        .PackageFile = run.Local.c_str(),
        .Table = &table,
        .PackageCrc = static_cast<int32_t>(run.HeadCrc),
        .Digest = run.DigSig,
    };
    ret = RunComponentSequence(&ctx);
    if (ret != 0) {
        UPDATE_LogPrint("update failed! please try again!, ulRet=%d\n", ret);
        table.reset();
        ReportFailure(ret);
        return;
    }

    ReportProgress(99);
    ReportProgress(100);

    const uint32_t allSet = ActiveProfile().ComponentMask & kCompAll;
    if ((mask & kCompFirstStage) == 0 && (mask & kCompAll) == allSet) {
        VersionText upgraded;
        upgraded.Assign(std::string_view(run.Head, BlockTextLength(run.Head, kHeadSize)));
        AppendUpdateRecord(upgraded.c_str());
    }
    UPDATE_LogPrint("done!\n");
    table.reset();
    RemoveTempPackage();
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

    FILE* f = fopen(kUpdateRecordFile, "a");
    if (f == nullptr) {
        UPDATE_Print("Open recent update log file %s failed\n", kUpdateRecordFile);
        return;
    }
    fprintf(f, "Previous Verion: %s\n", installed.InnerVersion.c_str());
    fprintf(f, "Upgraded Verion: %s\n", upgradedVersion);
    fflush(f);
    // The date line follows the two flushed lines in the same file.
    (void)RunShellCommand("date>>/var/runtime/log/update_record.log");
    fclose(f);
}

void* UPDATE_LoadUpdate(void* arg) {
    LoadUpdate(static_cast<const UpdateParams*>(arg));
    return nullptr;
}
